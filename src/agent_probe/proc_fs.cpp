/*
 * Implements ProcFs reads as paths below root_, so the same code runs on /proc or on a fixture
 * tree, along with the small parsers the probes share. children builds on read and parse_children,
 * and parse_children builds on split_ascii_ws and parse_u32. This parse_unsigned trims nothing, so
 * any blank around the digits makes it fail and callers split the text first.
 */
#include "agent_probe/proc_fs.h"

#include <sys/stat.h>

#include <limits>
#include <string>

#include "lib/file_io.h"
#include "lib/paths.h"

namespace quorvane::agent_probe {
namespace {

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace

// `file` may contain slashes, as children passes "task/<pid>/children". The pid is joined as
// decimal text.
std::optional<std::string> ProcFs::read(std::uint32_t pid, std::string_view file) const {
  return lib::read_whole_file(root_ / std::to_string(pid) / std::filesystem::path(file));
}

// ::stat follows links, which is what makes "self" resolve to the calling process's own directory.
// The uid is cast to 32 bits.
std::optional<std::uint32_t> ProcFs::owner_uid(std::string_view pid_text) const {
  struct stat st {};
  const std::filesystem::path dir = root_ / std::filesystem::path(pid_text);
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<std::filesystem::path> ProcFs::cwd(std::uint32_t pid) const {
  // Rejects pids above INT32_MAX before the narrowing cast, so lib::proc_cwd never receives a
  // negative id.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return lib::proc_cwd(static_cast<std::int32_t>(pid), root_);
}

std::vector<std::uint32_t> ProcFs::children(std::uint32_t pid) const {
  const std::string id = std::to_string(pid);
  auto text = read(pid, "task/" + id + "/children");
  if (!text) return {};
  return parse_children(*text);
}

const ProcFs& live_proc() {
  // Allocated once and never freed, so the reference stays valid for the rest of the process.
  static const ProcFs* fs = new ProcFs();
  return *fs;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }

// Skips each run of blanks before a word, so leading, trailing and repeated blanks give no empty
// words. For example, " 1\t 2\n" gives {"1", "2"}.
std::vector<std::string_view> split_ascii_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::uint32_t> parse_children(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::string_view word : split_ascii_ws(text)) {
    if (auto pid = parse_u32(word)) out.push_back(*pid);
  }
  return out;
}

}  // namespace quorvane::agent_probe
