/*
 * Reads <proc>/stat anew on each call: count_cpus walks every line through next_line to count
 * per-CPU lines, while total_cpu_ticks sums only the first line, so the two results may come from
 * different moments.
 */
#include "pelmory/cpu.h"

#include <string>
#include <vector>

#include "lib/text.h"
#include "pelmory/numbers.h"
#include "pelmory/text_file.h"

namespace pelmory {
namespace {

constexpr std::string_view kStatFile = "stat";
constexpr std::string_view kCpuWord = "cpu";

// The next line of `text` from `pos` (ended by a line feed, which is
// consumed; a carriage return before it is dropped).
std::string_view next_line(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // When the last line has no line feed, pos steps one past the end, and the callers' pos < size
  // test stops there.
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::uint64_t count_cpus(const std::filesystem::path& proc_root) {
  const std::string text = read_text(proc_root / kStatFile).value_or(std::string());
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (!line.starts_with(kCpuWord)) continue;
    // For "cpu  10 20\ncpu0 5\ncpu1 5\n" the aggregate line is skipped by its blank and count is
    // 2.
    if (line.size() == kCpuWord.size() || !is_blank(line[kCpuWord.size()])) ++count;
  }
  return count == 0 ? 1 : count;
}

std::uint64_t total_cpu_ticks(const std::filesystem::path& proc_root) {
  const auto text = read_text(proc_root / kStatFile);
  if (!text || text->empty()) return 0;
  std::size_t pos = 0;
  const std::vector<std::string_view> words = quorvane::lib::split_ws(next_line(*text, pos));
  std::uint64_t total = 0;
  // Word 0 is the "cpu" label, so "cpu  10 20 5" totals 35.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (auto v = parse_u64(words[i])) total += *v;
  }
  return total;
}

}  // namespace pelmory
