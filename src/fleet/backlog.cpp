/*
 * Turns outside work lists into backlog candidates. Plain "id<TAB>title" text, whether read by
 * read_text_file or printed by a shell command through backlog_run_source, goes through
 * backlog_parse_lines. An LCOV report goes through parse_lcov, then backlog_lcov_candidates, which
 * ranks files with select_coverage_files and shortens their paths with lcov_display_path.
 * backlog_cooldown_filter thins any candidate list against the board's tasks. The functions share
 * no state.
 */
#include "fleet/backlog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "lib/run_program.h"
#include "lib/sys_error.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "lib/whole_number.h"
#include "remote/api_request.h"

namespace quorvane::fleet::backlog {

namespace {

// Lines split at LF, a CR before the LF removed; a last line without LF
// counts, an empty rest after the last LF does not.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The CR is dropped only before an LF, so "a\r\nb\r" gives the lines "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    // After "a\n" the rest is empty and the loop ends, so no empty last line is passed on.
    text.remove_prefix(nl + 1);
  }
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto v = lib::parse_whole_number(s, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Path components as file-system paths see them: a leading "/" is one,
// empty and "." components are dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // The leading "/" keeps "/a" and "a" apart; "/a/./b//c" gives "/", "a", "b", "c".
  if (p.starts_with('/')) out.push_back("/");
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::uint32_t missing_lines(const LcovFile& f, double target) {
  // Example: 50 lines found and a target of 80 give ceil(40.0) = 40 needed; with 30 hit, 10 are
  // missing.
  double need = std::ceil(static_cast<double>(f.lines_found) * target / 100.0);
  if (!(need > 0)) need = 0;
  // Clamped before the cast, since converting a double above the uint32 range is undefined.
  if (need > 4294967295.0) need = 4294967295.0;
  const auto n = static_cast<std::uint32_t>(need);
  return n > f.lines_hit ? n - f.lines_hit : 0;
}

std::string exit_text(const lib::RunResult& r) {
  if (r.exit_code) return std::to_string(*r.exit_code);
  if (r.signal) return "signal " + std::to_string(*r.signal);
  return "unknown";
}

}  // namespace

std::vector<BacklogCandidate> backlog_parse_lines(std::string_view text) {
  std::vector<BacklogCandidate> out;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = lib::trim_ws(raw);
    if (line.empty() || line.starts_with('#')) return;
    std::string_view id = line;
    std::string_view title = line;
    // The split is made on the untrimmed line: a line that starts with a TAB
    // has no id.
    if (const std::size_t tab = raw.find('\t'); tab != std::string_view::npos) {
      id = lib::trim_ws(raw.substr(0, tab));
      title = lib::trim_ws(raw.substr(tab + 1));
    }
    if (id.empty()) return;
    // Example: "a1\tFix bug" gives id "a1" and title "Fix bug"; "a1\t" and "a1" both give the
    // title "a1".
    if (title.empty()) title = id;
    out.push_back({std::string(id), std::string(title)});
  });
  return out;
}

lib::Result<std::vector<BacklogCandidate>> backlog_run_source(const std::string& command,
                                                              std::chrono::seconds timeout,
                                                              std::size_t output_limit) {
  // Without a shell on the search path, the error carries the system text for ENOENT in the
  // not-started format.
  const std::optional<std::string> sh = lib::resolve_program(kShell);
  if (!sh) return lib::Error(fmt::format(fmt::runtime(kSourceNotStarted), command, lib::os_error_text(ENOENT)));
  lib::RunRequest req;
  req.program = *sh;
  req.args = {"-c", command};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // Its own process group lets the time-out and output-limit kills reach the programs the shell
  // started.
  req.own_process_group = true;
  req.output_limit = output_limit;
  lib::Result<lib::RunResult> run = lib::run_program(req);
  if (!run.ok()) {
    // Failures are told apart only by comparing the message with the texts run_program uses for
    // the time-out and the output limit; any other message is reported as not started.
    if (run.error().message == lib::run_timeout_text(req)) {
      return lib::Error(fmt::format(fmt::runtime(kSourceTimedOut), command, timeout.count()));
    }
    if (run.error().message == lib::run_output_limit_text(req)) {
      return lib::Error(fmt::format(fmt::runtime(kSourceTooMuchOutput), command, output_limit));
    }
    return lib::Error(fmt::format(fmt::runtime(kSourceNotStarted), command, run.error().message));
  }
  if (!run->success()) {
    const std::string err = lib::utf8_lossy(run->err);
    return lib::Error(fmt::format(fmt::runtime(kSourceExited), command, exit_text(run.value()), lib::trim_ws(err)));
  }
  // Standard output is decoded lossily, so bytes that are not UTF-8 are replaced instead of
  // failing the source.
  return backlog_parse_lines(lib::utf8_lossy(run->out));
}

std::vector<LcovFile> parse_lcov(std::string_view text) {
  std::vector<LcovFile> out;
  std::optional<LcovFile> open;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = lib::trim_ws(raw);
    if (line.starts_with("SF:")) {
      open = LcovFile{std::string(line.substr(3)), 0, 0};
    } else if (line.starts_with("LF:") || line.starts_with("LH:")) {
      const auto v = parse_u32(line.substr(3));
      // LF:/LH: lines outside a record or with an unreadable number are ignored.
      if (!open || !v) return;
      (line[1] == 'F' ? open->lines_found : open->lines_hit) = *v;
    } else if (line == "end_of_record" && open) {
      // Only records closed by end_of_record are kept; a record still open when the text ends is
      // dropped.
      out.push_back(std::move(*open));
      open.reset();
    }
  });
  return out;
}

double lcov_percent(const LcovFile& f) {
  if (f.lines_found == 0) return 100.0;
  return 100.0 * static_cast<double>(f.lines_hit) / static_cast<double>(f.lines_found);
}

std::vector<const LcovFile*> select_coverage_files(const std::vector<LcovFile>& files, std::uint32_t min_lines,
                                                   std::size_t limit, double target) {
  struct Kept {
    const LcovFile* file;
    std::uint32_t missing;
  };
  std::vector<Kept> kept;
  for (const LcovFile& f : files) {
    // Example with min_lines 40 and target 80: 100 found and 60 hit is 60%, kept with 20 missing;
    // a file with 30 found is skipped whatever its coverage.
    if (f.lines_found >= min_lines && lcov_percent(f) < target) kept.push_back({&f, missing_lines(f, target)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.missing != b.missing) return a.missing > b.missing;
    return a.file->path < b.file->path;
  });
  std::vector<const LcovFile*> out;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(kept[i].file);
  return out;
}

std::string lcov_display_path(std::string_view path, const std::optional<std::filesystem::path>& root) {
  if (!root) return std::string(path);
  const std::string root_text = root->string();
  const auto rc = components(root_text);
  const auto pc = components(path);
  // Compared component by component, so root "/repo" does not match "/repository/x", and
  // "/repo/./src//a.cc" becomes "src/a.cc".
  if (rc.size() > pc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) return std::string(path);
  std::string rest;
  for (std::size_t i = rc.size(); i < pc.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  return lib::utf8_lossy(rest);
}

std::vector<BacklogCandidate> backlog_lcov_candidates(const std::vector<LcovFile>& files, const LcovOptions& options) {
  std::optional<std::filesystem::path> root = options.root;
  if (!root) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the current directory cannot be found, root stays empty and every path is shown as
    // written.
    if (!ec) root = std::move(cwd);
  }
  std::vector<BacklogCandidate> out;
  for (const LcovFile* f : select_coverage_files(files, options.min_lines, options.limit, options.target)) {
    const std::string d = lcov_display_path(f->path, root);
    out.push_back({"cov:" + d, fmt::format(fmt::runtime(kCoverageTitle), d, lcov_percent(*f), f->lines_found,
                                           missing_lines(*f, options.target), options.target)});
  }
  // Audit picks come from all files by size, independently of the coverage picks, so one file can
  // yield both a "cov:" and an "audit:" candidate.
  std::vector<const LcovFile*> largest;
  for (const LcovFile& f : files) largest.push_back(&f);
  std::stable_sort(largest.begin(), largest.end(), [](const LcovFile* a, const LcovFile* b) {
    if (a->lines_found != b->lines_found) return a->lines_found > b->lines_found;
    return a->path < b->path;
  });
  for (std::size_t i = 0; i < largest.size() && i < options.audit_largest; ++i) {
    const std::string d = lcov_display_path(largest[i]->path, root);
    out.push_back({"audit:" + d, fmt::format(fmt::runtime(kAuditTitle), d, largest[i]->lines_found)});
  }
  return out;
}

std::vector<BacklogCandidate> backlog_cooldown_filter(const std::vector<BacklogCandidate>& candidates,
                                                      const std::vector<fleet::Task>& tasks, std::uint64_t now,
                                                      std::uint64_t cooldown_secs) {
  std::set<std::string_view> seen;
  std::vector<BacklogCandidate> out;
  for (const BacklogCandidate& c : candidates) {
    // seen holds views into the candidates' ids, which outlive the loop; a repeated id keeps only
    // its first candidate.
    if (!seen.insert(c.id).second) continue;
    const auto t = std::find_if(tasks.begin(), tasks.end(), [&](const fleet::Task& x) { return x.id == c.id; });
    if (t != tasks.end()) {
      // A task on the board without an outcome is still open, so its candidate is dropped.
      if (!t->outcome) continue;
      // A last_ts ahead of now counts as age 0 instead of wrapping. With now 1000, last_ts 400 and
      // cooldown 86400, the age is 600, so the task is still cooling.
      const std::uint64_t age = t->last_ts > now ? 0 : now - t->last_ts;
      if (age < cooldown_secs) continue;
    }
    out.push_back(c);
  }
  return out;
}

lib::Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Checked first because c_str() would end the path at an embedded NUL and open a different file.
  if (lib::path_has_nul(path)) return lib::Error(std::string(lib::kNulInPathText));
  lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return lib::Error(lib::os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Error(lib::os_error_text(errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!lib::is_valid_utf8(text)) return lib::Error(std::string(remote::kNotUtf8Text));
  return text;
}

}  // namespace quorvane::fleet::backlog
