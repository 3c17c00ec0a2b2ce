/*
 * Checks and normalises user-supplied labels: metadata key/value pairs, badges, agent kinds and
 * session ids, and memory sizes with binary suffixes. Free text goes through trim_and_clean (trim
 * White_Space, drop control characters) before its length is measured in characters. Keys, kinds
 * and ids are held to short ASCII alphabets measured in bytes.
 */
#include "lib/validators.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "lib/text.h"

namespace quorvane::lib {
namespace {

constexpr std::array<std::string_view, 2> kBuiltinAgentNames = {"claude", "vexlet"};
constexpr std::size_t kAgentKindMinBytes = 2;
constexpr std::size_t kAgentKindMaxBytes = 24;

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string trim_and_clean(std::string_view text) {
  std::string_view t = trim_ws(text);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    // Drops C0 controls and DEL byte by byte; multi-byte characters pass untouched, since all
    // their bytes are 0x80 or above.
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < t.size()) {
      const auto next = static_cast<unsigned char>(t[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // The C2 lead and its continuation are skipped together; e.g. "a" C2 85 "b" becomes "ab".
        ++i;
        continue;
      }
    }
    out.push_back(t[i]);
  }
  return out;
}

Result<MetaPair> validate_meta(std::string_view key, std::string_view value) {
  MetaPair pair;
  pair.key.assign(trim_ws(key));
  // Lower-casing comes before the character check, so "Env-1" is accepted as "env-1"; the byte
  // limit applies after trimming.
  for (char& c : pair.key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (pair.key.empty() || pair.key.size() > kMetaKeyMaxBytes) {
    return Error(fmt::format(fmt::runtime(kMetaKeyLengthMessage), kMetaKeyMaxBytes));
  }
  for (char c : pair.key) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-' && c != '_') {
      return Error(std::string(kMetaKeyCharsMessage));
    }
  }
  pair.value = trim_and_clean(value);
  if (pair.value.empty()) return Error(std::string(kMetaValueEmptyMessage));
  if (count_chars(pair.value) > kMetaValueMaxChars) {
    return Error(fmt::format(fmt::runtime(kMetaValueLengthMessage), kMetaValueMaxChars));
  }
  return pair;
}

bool valid_agent_kind(std::string_view kind) {
  for (std::string_view builtin : kBuiltinAgentNames) {
    // The built-in names are refused even though they would pass the shape checks below.
    if (kind == builtin) return false;
  }
  if (kind.size() < kAgentKindMinBytes || kind.size() > kAgentKindMaxBytes) return false;
  // A kind must start with a letter, so "-x" fails while "my-agent" passes.
  if (!is_ascii_lower(kind.front())) return false;
  for (char c : kind) {
    if (!is_ascii_lower(c) && c != '-') return false;
  }
  return true;
}

bool valid_agent_session_id(std::string_view id) {
  constexpr std::size_t kMaxBytes = 128;
  if (id.empty() || id.size() > kMaxBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> validate_badge(std::string_view text) {
  std::string badge = trim_and_clean(text);
  if (badge.empty()) return Error(std::string(kBadgeEmptyMessage));
  if (count_chars(badge) > kBadgeMaxChars) {
    return Error(fmt::format(fmt::runtime(kBadgeLengthMessage), kBadgeMaxChars));
  }
  return badge;
}

std::optional<std::uint64_t> parse_memory_size(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  std::string_view number = t;
  switch (t.back()) {
    case 'K': case 'k': multiplier = std::uint64_t{1} << 10; break;
    case 'M': case 'm': multiplier = std::uint64_t{1} << 20; break;
    case 'G': case 'g': multiplier = std::uint64_t{1} << 30; break;
    case 'T': case 't': multiplier = std::uint64_t{1} << 40; break;
    default:
      if (!is_ascii_digit(t.back())) return std::nullopt;
      break;
  }
  // White space may separate the number from its suffix, so "4 G" gives 4 << 30; without a suffix
  // the last byte must be a digit.
  if (multiplier != 1) number = trim_ws(t.substr(0, t.size() - 1));
  if (number.empty() || number == "+" || number == "-") return std::nullopt;
  // A leading "+" is dropped; a "-" or any other non-digit fails in the loop.
  if (number.front() == '+') number.remove_prefix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : number) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow of the digits alone is refused, checked before each multiply so value never wraps.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Overflow from the suffix instead saturates at the largest value: "20000000T" returns kMax,
  // while "2k" gives 2 * 1024 = 2048.
  if (value != 0 && multiplier > kMax / value) return kMax;
  return value * multiplier;
}

}  // namespace quorvane::lib
