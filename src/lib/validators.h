// Checks and normalisation of values users hand to the system before they
// reach a tab's state or a control-group file. Pure functions; callers decide
// how a refusal is reported (400 with the message, or stderr and an exit
// code). Lengths in "chars" count Unicode scalar values.
//
// Trimming removes Unicode White_Space at both ends; cleaning then drops
// every C0 control, DEL and C1 control (code points < 32 and 127..159).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::lib {

inline constexpr std::size_t kMetaKeyMaxBytes = 32;
inline constexpr std::size_t kMetaValueMaxChars = 256;
inline constexpr std::size_t kBadgeMaxChars = 6;

inline constexpr std::string_view kMetaKeyLengthMessage = "meta key must be 1..={} chars";
inline constexpr std::string_view kMetaKeyCharsMessage = "meta key allows only [a-z0-9_-]";
inline constexpr std::string_view kMetaValueEmptyMessage =
    "meta value is empty \xe2\x80\x94 pass --clear to remove the key";
inline constexpr std::string_view kMetaValueLengthMessage = "meta value must be at most {} chars";
inline constexpr std::string_view kBadgeEmptyMessage =
    "badge is empty \xe2\x80\x94 pass `clear` to remove it";
inline constexpr std::string_view kBadgeLengthMessage = "badge must be at most {} chars";

// A meta entry after validation: the key trimmed and ASCII-lower-cased, the
// value trimmed and cleaned.
struct MetaPair {
  std::string key;
  std::string value;
};

// Trims, then drops C0/DEL/C1 controls (in that order: a blank that reaches
// an end only because a control beside it was dropped stays).
std::string trim_and_clean(std::string_view text);

// The key is tested completely before the value is looked at.
Result<MetaPair> validate_meta(std::string_view key, std::string_view value);

// An agent kind our own agent subcommand may run: 2..24 bytes of lower-case
// ASCII letters and "-", starting with a letter, and not a built-in agent name
// ("claude", "vexlet"). No trimming or case folding.
bool valid_agent_kind(std::string_view kind);

// An agent session id we accept: 1..128 bytes of [A-Za-z0-9._:-] (it is
// pasted into the command line that resumes the agent).
bool valid_agent_session_id(std::string_view id);

// The cleaned badge, at most 6 chars.
Result<std::string> validate_badge(std::string_view text);

// A byte count, or a number with one suffix K, M, G or T (either case,
// powers of 1024), blanks allowed around the number and before the suffix,
// one leading "+" allowed. A product beyond 64 bits saturates; a number that
// itself does not fit gives nothing.
std::optional<std::uint64_t> parse_memory_size(std::string_view text);

}  // namespace quorvane::lib
