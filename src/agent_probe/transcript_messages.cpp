/*
 * Turns transcript lines into viewer messages. read_transcript_messages walks the file with
 * for_each_transcript_line and parses each line into a RawLine. Lines that are not of user or
 * assistant type are filtered out. The content of each remaining line is reduced to typed segments
 * by transcript_segments and block_segment. Strings are moved out of the parsed structures rather
 * than copied, so the raw content is hollow after conversion and must not be read again.
 */
#include "agent_probe/transcript_messages.h"

#include <utility>

#include "lib/text.h"
#include "model/json_writer.h"

namespace quorvane::agent_probe {
namespace {

constexpr std::string_view kBlockText = "text";
constexpr std::string_view kBlockThinking = "thinking";
constexpr std::string_view kBlockToolUse = "tool_use";
constexpr std::string_view kBlockToolResult = "tool_result";

// A tool result's text: the string itself, or the texts of the nested blocks
// that have one, joined with a line feed.
std::string tool_result_text(std::optional<model::RawContent>& content) {
  // Absent content gives the empty string.
  if (!content) return {};
  if (content->is_text()) return std::move(std::get<0>(content->value));
  std::string out;
  bool first = true;
  for (const model::RawBlock& b : content->blocks()) {
    if (!b.text) continue;
    // Blocks without text add no separator: blocks with texts "a", none and "b" give "a\nb".
    if (!first) out.push_back('\n');
    out.append(*b.text);
    first = false;
  }
  return out;
}

// Unknown block types, and known types missing their required field (text, thinking or name),
// yield nothing and are dropped from the message.
std::optional<TranscriptSegment> block_segment(model::RawBlock& b) {
  if (b.type == kBlockText) {
    if (b.text) return TextSegment{std::move(*b.text)};
  } else if (b.type == kBlockThinking) {
    if (b.thinking) return ThinkingSegment{std::move(*b.thinking)};
  } else if (b.type == kBlockToolUse) {
    // The input is re-serialized by write_json_value instead of kept as the line's own text;
    // missing input becomes "".
    if (b.name) return ToolUseSegment{std::move(*b.name), b.input ? model::write_json_value(*b.input) : std::string()};
  } else if (b.type == kBlockToolResult) {
    // Always yields a segment, even without content or text, so a tool result is never dropped; a
    // missing is_error counts as false.
    return ToolResultSegment{tool_result_text(b.content), b.is_error.value_or(false)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<TranscriptSegment> transcript_segments(model::RawContent&& content) {
  std::vector<TranscriptSegment> out;
  // A plain-string content becomes one text segment, even when the string is empty.
  if (content.is_text()) {
    out.emplace_back(TextSegment{std::move(std::get<0>(content.value))});
    return out;
  }
  auto& blocks = std::get<1>(content.value);
  out.reserve(blocks.size());
  for (model::RawBlock& b : blocks) {
    if (auto seg = block_segment(b)) out.push_back(std::move(*seg));
  }
  return out;
}

std::optional<TranscriptMessage> transcript_message_of_line(std::string_view line) {
  // A line that is not UTF-8 never reads: the reader refuses ill-formed
  // UTF-8 inside strings, and outside them any byte above 0x7F is no JSON.
  if (lib::trim_ws(line).empty()) return std::nullopt;
  lib::Result<model::RawLine> raw = model::read_transcript_line(line);
  if (!raw.ok()) return std::nullopt;
  model::RawLine& l = raw.value();
  if (l.type != kRoleUser && l.type != kRoleAssistant) return std::nullopt;
  if (!l.message) return std::nullopt;
  std::vector<TranscriptSegment> segments = transcript_segments(std::move(l.message->content));
  // A message whose blocks all yielded nothing is dropped, which keeps TranscriptMessage's
  // never-empty segment list.
  if (segments.empty()) return std::nullopt;
  return TranscriptMessage{std::move(l.type), std::move(segments), std::move(l.timestamp)};
}

std::vector<TranscriptMessage> read_transcript_messages(const std::filesystem::path& path, std::size_t skip) {
  std::vector<TranscriptMessage> out;
  out.reserve(kTranscriptInitialMessages);
  // counter only advances for lines that gave a message, so skip counts messages, not file lines.
  // Example: with skip 2 and lines message, blank, message, message, only the third message is
  // kept. The walk's return value is ignored, which is how an unopenable file ends up as an empty
  // list.
  std::size_t counter = 0;
  for_each_transcript_line(path, [&](std::string_view line) {
    std::optional<TranscriptMessage> m = transcript_message_of_line(line);
    if (!m) return;
    if (counter >= skip) out.push_back(std::move(*m));
    ++counter;
  });
  return out;
}

}  // namespace quorvane::agent_probe
