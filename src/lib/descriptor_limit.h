// The process's open-descriptor limit: the daemon raises its soft limit to
// the hard one at start, so that many connections do not starve its tabs;
// programs it starts get the soft limit it was started with back (some
// misbehave with a limit above 1024).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "lib/result.h"

namespace quorvane::lib {

struct DescriptorLimits {
  std::uint64_t original_soft = 0;  // the soft limit the process started with
  std::uint64_t soft = 0;           // the soft limit in force now
  std::uint64_t hard = 0;
};

// Raises the soft descriptor limit to the hard one and keeps the original
// soft limit for the programs started from now on. Returns the limits in
// force; an error (the limit left as it was) when the system refuses.
Result<DescriptorLimits> raise_descriptor_limit();

// The soft descriptor limit in force (1024 when it cannot be read).
std::uint64_t descriptor_limit();

// How many descriptors the process has open: the entries of `fd_dir`
// (/proc/self/fd; the one the listing itself holds included), none when it
// cannot be read.
std::optional<std::uint64_t> open_descriptor_count(const std::filesystem::path& fd_dir = "/proc/self/fd");

// In a child between fork and exec: puts back the soft limit the daemon was
// started with, when it was raised. Async-signal-safe; returns 0 or an errno
// value.
int restore_child_descriptor_limit() noexcept;

}  // namespace quorvane::lib
