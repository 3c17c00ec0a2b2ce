/*
 * Reads one process's stat, cmdline, cwd link and io files under a proc root into ProcessInfo. It
 * also walks a process tree through the children files to total CPU ticks. parse_stat is the
 * shared core: read_process and process_ticks both depend on it, so a stat file that does not
 * parse makes a process absent or worth zero. Every file read goes through read_text, so content
 * that is not valid UTF-8 counts as unreadable. Nothing is kept between calls.
 */
#include "pelmory/process.h"

#include <limits>
#include <unordered_set>

#include "lib/text.h"
#include "lib/utf8.h"
#include "pelmory/numbers.h"
#include "pelmory/text_file.h"

namespace pelmory {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStatFile = "stat";
constexpr std::string_view kCmdlineFile = "cmdline";
constexpr std::string_view kCwdLink = "cwd";
constexpr std::string_view kIoFile = "io";
constexpr std::string_view kReadBytes = "read_bytes:";
constexpr std::string_view kWriteBytes = "write_bytes:";
// Lines of the io file this short hold no counter worth reading.
constexpr std::size_t kShortIoLine = 10;

// Fields after the command name, numbered from 0 (the state letter).
constexpr std::size_t kParentField = 1;
constexpr std::size_t kUtimeField = 11;
constexpr std::size_t kStimeField = 12;
constexpr std::size_t kMinFields = 13;

struct StatFigures {
  std::string_view name;
  std::uint32_t parent = 0;
  std::uint64_t cpu_ticks = 0;
};

// Uses the first '(' and the last ')' so that a command name holding blanks or parentheses stays
// whole. For example, "12 (a) b) S 1 ..." gives the name "a) b". The returned name is a view into
// `stat`, so it must not outlive that text.
std::optional<StatFigures> parse_stat(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // The fields begin after the parenthesis and the blank that follows it.
  const std::string_view rest = close + 2 <= stat.size() ? stat.substr(close + 2) : std::string_view();
  const std::vector<std::string_view> fields = quorvane::lib::split_ws(rest);
  if (fields.size() < kMinFields) return std::nullopt;
  const auto parent = parse_u32(fields[kParentField]);
  const auto utime = parse_u64(fields[kUtimeField]);
  const auto stime = parse_u64(fields[kStimeField]);
  if (!parent || !utime || !stime) return std::nullopt;
  return StatFigures{stat.substr(open + 1, close - open - 1), *parent, *utime + *stime};
}

fs::path process_dir(const fs::path& proc_root, std::string_view pid) { return proc_root / fs::path(pid); }

// Splits at NUL bytes and drops empty pieces. The loop runs up to pos == size so that a last word
// without a trailing NUL is kept. Tracing "a\0\0b\0" gives {"a", "b"}. An unreadable file gives no
// words.
std::vector<std::string> cmdline_words(const fs::path& file) {
  std::vector<std::string> words;
  const auto text = read_text(file);
  if (!text) return words;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    std::size_t end = text->find('\0', pos);
    if (end == std::string::npos) end = text->size();
    if (end > pos) words.emplace_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Nothing when the link cannot be read or its target is not valid UTF-8, so a present cwd is
// always valid UTF-8 text.
std::optional<std::string> link_target(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || !quorvane::lib::is_valid_utf8(target.native())) return std::nullopt;
  return target.native();
}

// Clamps at the uint64 maximum instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A readable file without either counter line gives 0, not nothing. A counter whose value does not
// parse adds 0.
std::optional<std::uint64_t> io_bytes(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  std::uint64_t sum = 0;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Both keys are longer than 10 bytes, so lines this short could never match either one.
    if (line.size() <= kShortIoLine) continue;
    if (line.starts_with(kReadBytes)) {
      sum = add_saturating(sum, parse_u64(line.substr(kReadBytes.size())).value_or(0));
    } else if (line.starts_with(kWriteBytes)) {
      sum = add_saturating(sum, parse_u64(line.substr(kWriteBytes.size())).value_or(0));
    }
  }
  return sum;
}

// The CPU ticks of one process: the stat file alone, which decides whether
// read_process gives a result.
std::optional<std::uint64_t> process_ticks(const std::string& pid, const fs::path& proc_root) {
  const auto stat = read_text(process_dir(proc_root, pid) / kStatFile);
  if (!stat) return std::nullopt;
  const auto figures = parse_stat(*stat);
  if (!figures) return std::nullopt;
  return figures->cpu_ticks;
}

}  // namespace

// Only the stat file can make the result absent. Failures on cmdline, cwd or io leave empty or
// absent fields in an otherwise filled ProcessInfo.
std::optional<ProcessInfo> read_process(std::string_view pid, const fs::path& proc_root) {
  const fs::path dir = process_dir(proc_root, pid);
  const auto stat = read_text(dir / kStatFile);
  if (!stat) return std::nullopt;
  const auto figures = parse_stat(*stat);
  if (!figures) return std::nullopt;
  ProcessInfo info;
  info.parent_pid = figures->parent;
  // Copies the name out, because it is a view into the stat text, which is destroyed when the
  // function returns.
  info.name = std::string(figures->name);
  info.cpu_ticks = figures->cpu_ticks;
  info.cmdline = cmdline_words(dir / kCmdlineFile);
  info.cwd = link_target(dir / kCwdLink);
  info.io_bytes = io_bytes(dir / kIoFile);
  return info;
}

std::vector<std::uint32_t> child_pids(std::uint32_t pid, const fs::path& proc_root) {
  std::vector<std::uint32_t> out;
  const std::string id = std::to_string(pid);
  // The main thread's task id equals the pid. Words that fail parse_u32 are skipped.
  const auto text = read_text(proc_root / id / "task" / id / "children");
  if (!text) return out;
  for (std::string_view word : quorvane::lib::split_ws(*text)) {
    if (auto child = parse_u32(word)) out.push_back(*child);
  }
  return out;
}

// The root is marked visited before the walk, so a children file that lists it again does not
// count it twice. The root's own ticks come from process_ticks, and a gone root adds 0.
std::uint64_t tree_cpu_ticks(std::uint32_t root, const fs::path& proc_root) {
  std::uint64_t total = process_ticks(std::to_string(root), proc_root).value_or(0);
  std::unordered_set<std::uint32_t> visited{root};
  std::vector<std::uint32_t> stack = child_pids(root, proc_root);
  std::size_t steps = 0;
  // steps counts every pop, repeated ids included, so the bound holds even when children files
  // repeat ids. Ids still on the stack at the bound are not counted.
  while (!stack.empty() && steps < kMaxTreeSteps) {
    const std::uint32_t pid = stack.back();
    stack.pop_back();
    ++steps;
    if (!visited.insert(pid).second) continue;
    // Plain addition, so the total wraps modulo 2^64 rather than saturating.
    total += process_ticks(std::to_string(pid), proc_root).value_or(0);
    const std::vector<std::uint32_t> kids = child_pids(pid, proc_root);
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  return total;
}

}  // namespace pelmory
