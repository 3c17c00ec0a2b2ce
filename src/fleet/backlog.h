// The backlog: work listed outside the board (shell command output, files of
// "id<TAB>title" lines, an LCOV coverage report) turned into announce notes.
// Candidates whose task is on the board and unfinished, or finished within
// the cooldown, are dropped, so a source may list its whole world each run.
// The core of the `backlog` command and of the daemon's sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/tasks.h"
#include "lib/result.h"

namespace quorvane::fleet::backlog {

struct BacklogCandidate {
  std::string id;     // never empty
  std::string title;  // never empty

  bool operator==(const BacklogCandidate&) const = default;
};

struct LcovFile {
  std::string path;  // the SF: value as written
  std::uint32_t lines_found = 0;
  std::uint32_t lines_hit = 0;

  bool operator==(const LcovFile&) const = default;
};

struct LcovOptions {
  std::optional<std::filesystem::path> root;  // none: the current directory
  double target = 80.0;
  std::size_t limit = 5;
  std::size_t audit_largest = 2;
  std::uint32_t min_lines = 40;
};

// A source command runs at most this long; then its whole process group is
// killed.
inline constexpr std::chrono::seconds kSourceTimeout{600};
// A source command may print at most this much (standard output and error
// together, 16 MiB: far more than any list of candidates); past it its
// whole process group is killed, as for the time-out, and the source fails.
inline constexpr std::size_t kSourceOutputLimit = 16u << 20;
inline constexpr std::string_view kShell = "sh";
inline constexpr std::string_view kSourceTimedOut = "{}: timed out after {}s";
inline constexpr std::string_view kSourceTooMuchOutput = "{}: printed more than {} bytes; stopped";
inline constexpr std::string_view kSourceExited = "{}: exited {}: {}";
inline constexpr std::string_view kSourceNotStarted = "{}: {}";
inline constexpr std::string_view kCoverageTitle = "raise coverage of {} \u2014 {:.1f}% of {} lines, {} to reach {:.0f}%";
inline constexpr std::string_view kAuditTitle =
    "small audit of {} ({} lines) \u2014 one focused pass, report what you find";
inline constexpr std::uint64_t kSecondsPerDay = 86400;

// "id<TAB>title" lines (CR LF or LF); blank lines, "#" comments and lines
// without an id are skipped; a missing title is the id.
std::vector<BacklogCandidate> backlog_parse_lines(std::string_view text);

// Runs `sh -c command` (standard input at end of file, both outputs read)
// and parses its standard output. Errors: "{command}: {cause}" when it
// cannot start, "{command}: exited {code | signal N}: {trimmed stderr}",
// "{command}: timed out after 600s", "{command}: printed more than 16777216
// bytes; stopped" (in both cases its whole process group killed).
lib::Result<std::vector<BacklogCandidate>> backlog_run_source(const std::string& command,
                                                              std::chrono::seconds timeout = kSourceTimeout,
                                                              std::size_t output_limit = kSourceOutputLimit);

// The SF:/LF:/LH:/end_of_record records of an LCOV report, in report order.
std::vector<LcovFile> parse_lcov(std::string_view text);

// Coverage percentage: 100 * hit / found, 100 for an empty file.
double lcov_percent(const LcovFile& file);

// Files of at least min_lines below target, most missing lines first (then
// by path), at most `limit`.
std::vector<const LcovFile*> select_coverage_files(const std::vector<LcovFile>& files, std::uint32_t min_lines,
                                                   std::size_t limit, double target);

// The path after `root` when it lies under it, compared by whole
// components; else the path unchanged.
std::string lcov_display_path(std::string_view path, const std::optional<std::filesystem::path>& root);

// Coverage candidates ("cov:") then audit candidates ("audit:").
std::vector<BacklogCandidate> backlog_lcov_candidates(const std::vector<LcovFile>& files, const LcovOptions& options);

// First candidate of each id whose task is not on the board, or finished
// and quiet for at least `cooldown_secs`; input order kept.
std::vector<BacklogCandidate> backlog_cooldown_filter(const std::vector<BacklogCandidate>& candidates,
                                                      const std::vector<fleet::Task>& tasks, std::uint64_t now_secs,
                                                      std::uint64_t cooldown_secs);

// The whole file as UTF-8 text, or the reason it cannot be had.
lib::Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quorvane::fleet::backlog
