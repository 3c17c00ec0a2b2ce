/*
 * Finds field 22 of a /proc/<pid>/stat text by skipping past the last ')' and counting
 * space-separated words from there, then reads that word as an unsigned decimal that must fit in
 * 64 bits.
 */
#include "lib/process_stat.h"

#include <limits>

#include "lib/text.h"

namespace quorvane::lib {
namespace {

constexpr std::size_t kStartTimeField = 22;

}  // namespace

std::optional<std::uint64_t> parse_start_time(std::string_view stat_text) {
  // The last ')' is taken because the command name inside the parentheses may itself hold ')' or
  // spaces; searching from the end steps over all of them.
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  // Fields 1 and 2 are the pid and the parenthesised name; field 3 follows.
  std::size_t field = 2;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    // Example: in ") S 1 1 ...", "S" is field 3, "1" field 4, and the 20th word after the
    // parenthesis is field 22.
    if (++field == kStartTimeField) {
      std::uint64_t v = 0;
      std::string_view digits = trim_ws(word);
      if (digits.empty()) return std::nullopt;
      for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Rejects a digit that would push v past the maximum, since v * 10 + d fits only while v
        // <= (max - d) / 10.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) {
          return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace quorvane::lib
