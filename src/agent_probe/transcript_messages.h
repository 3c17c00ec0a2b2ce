// The messages of a coding agent's session transcript: every "user" or
// "assistant" line that carries at least one readable content block, in file
// order, each reduced to the segments a viewer shows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/transcript.h"

namespace quorvane::agent_probe {

// The size of the buffer a transcript is read through; lines may be longer.
inline constexpr std::size_t kTranscriptReadBuffer = 8 * 1024;
// The longest line read (its line feed not counted); a longer line is
// skipped like a line that is not JSON, so one endless line cannot fill memory.
inline constexpr std::size_t kTranscriptMaxLine = 16 * 1024 * 1024;
// The room the message list starts with.
inline constexpr std::size_t kTranscriptInitialMessages = 64;

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";

struct TextSegment {
  std::string text;
  bool operator==(const TextSegment&) const = default;
};
struct ToolUseSegment {
  std::string name;
  std::string input;  // the tool input as compact JSON, keys in byte order; "" when absent
  bool operator==(const ToolUseSegment&) const = default;
};
struct ToolResultSegment {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolResultSegment&) const = default;
};
struct ThinkingSegment {
  std::string text;
  bool operator==(const ThinkingSegment&) const = default;
};

using TranscriptSegment = std::variant<TextSegment, ToolUseSegment, ToolResultSegment, ThinkingSegment>;

struct TranscriptMessage {
  std::string role;                         // "user" or "assistant"
  std::vector<TranscriptSegment> segments;  // never empty
  std::optional<std::string> timestamp;     // as written
  bool operator==(const TranscriptMessage&) const = default;
};

// The message of one line already read (line ending removed), or nothing
// when the line is blank, not UTF-8, unreadable, of another type, without a
// message or without any segment.
std::optional<TranscriptMessage> transcript_message_of_line(std::string_view line);

// The segments of one content value, in order; a block that yields nothing
// is left out. The texts are moved out of the content.
std::vector<TranscriptSegment> transcript_segments(model::RawContent&& content);

// Every message at or after position `skip` (positions count only lines that
// yield a message, from 0). An unopenable file, or one that is not a regular
// file, gives an empty list; a read error ends the read with what was
// gathered; a line longer than kTranscriptMaxLine is skipped.
std::vector<TranscriptMessage> read_transcript_messages(const std::filesystem::path& path, std::size_t skip);

// Calls `on_line` for every line of the file (line feed and the carriage
// return before it removed; the last line also without a line feed), reading
// through a buffer of kTranscriptReadBuffer bytes. A line longer than
// `max_line` bytes is skipped. Returns false when the file cannot be opened
// or is not a regular file (the open never waits, so a FIFO does not hang
// the caller); a read error ends the walk.
template <class F>
bool for_each_transcript_line(const std::filesystem::path& path, F&& on_line,
                              std::size_t max_line = kTranscriptMaxLine);

}  // namespace quorvane::agent_probe

#include "agent_probe/transcript_lines.inl"
