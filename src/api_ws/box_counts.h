// File counts of a tab's outbox and inbox for the stream's status, recounted
// at most once a second per session, in the calling process. The daemon's
// sessions never count this way (they read the board's counts, which the
// folder worker makes: box_board.h); only a session made without a board,
// in tests, does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::api_ws {

inline constexpr std::chrono::seconds kBoxRecountInterval{1};

struct BoxCounts {
  std::uint64_t outbox = 0;
  std::uint64_t inbox = 0;
  std::optional<std::chrono::steady_clock::time_point> counted_at;
};

// Regular files under `dir`, by the box listing's walk (boxes::walk_box_dir):
// symbolic links and special files skipped and never followed, names that
// are not UTF-8 or that clean to nothing skipped, at most 8 levels deep,
// stopping after 2000 entries; an inbox's uploads under way are not
// counted (`box` names the box). An unreadable directory counts 0.
std::uint64_t count_box_dir(const std::filesystem::path& cwd, std::string_view box);

// Recounts "outbox" and (unless `read_only`) "inbox" under `cwd` when the
// last count is a second old or more (or the clock went back); answers
// whether either count changed. No cwd: both counts 0.
bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only,
                     std::chrono::steady_clock::time_point now);
bool count_box_files(BoxCounts& counts, const std::optional<std::string>& cwd, bool read_only);

}  // namespace quorvane::api_ws
