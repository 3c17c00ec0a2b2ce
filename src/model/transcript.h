// Records of a coding agent's transcript (JSON Lines written by the agent,
// read only here): a line, the message it carries, the message's content
// (plain text or a list of blocks, told apart by the JSON value alone) and
// one block. Every key these records do not name is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "model/json_record.h"

namespace quorvane::model {

// The error of a content that is neither a string nor a readable block list;
// the reasons why each form failed are never shown.
inline constexpr std::string_view kRawContentNoVariant =
    "data did not match any variant of untagged enum RawContent";

struct RawBlock;

// A message's content: the text form or the block form.
struct RawContent {
  std::variant<std::string, std::vector<RawBlock>> value;

  bool is_text() const { return value.index() == 0; }
  const std::string& text() const { return std::get<0>(value); }
  const std::vector<RawBlock>& blocks() const { return std::get<1>(value); }

  friend bool operator==(const RawContent& a, const RawContent& b);
};

// One block of a content list.
struct RawBlock {
  std::string type;  // "text", "thinking", "tool_use", "tool_result", ...
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> name;        // a tool_use block's tool
  std::optional<JsonValue> input;         // a tool_use block's input, unchanged
  std::optional<RawContent> content;      // a tool_result block's result
  std::optional<bool> is_error;           // a tool_result block's failure flag

  bool operator==(const RawBlock&) const = default;
};

struct RawMessage {
  RawContent content;

  // `content` required; array form of exactly one element.
  static const JsonRecordSpec<RawMessage>& json_spec();
  bool operator==(const RawMessage&) const = default;
};

struct RawLine {
  std::string type;                    // "user", "assistant", others passed over
  std::optional<RawMessage> message;
  std::optional<std::string> timestamp;  // as the agent writes it

  // `type` required; array form of exactly three elements.
  static const JsonRecordSpec<RawLine>& json_spec();
  bool operator==(const RawLine&) const = default;
};

// Reads one transcript line (without its line ending). A line is read whole
// or not at all.
lib::Result<RawLine> read_transcript_line(std::string_view line);

}  // namespace quorvane::model
