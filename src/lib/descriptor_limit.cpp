/*
 * Reads and sets RLIMIT_NOFILE of the calling process (pid 0) through the raw prlimit64 system
 * call. raise_descriptor_limit stores the starting soft limit and then sets g_raised.
 * restore_child_descriptor_limit reads both in a forked child and puts that soft limit back using
 * only the system call. open_descriptor_count counts the entries of a descriptor directory.
 */
#include "lib/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace quorvane::lib {
namespace {

// The kernel's own layout for prlimit64, so that the child can call it
// directly: only system calls run there.
struct KernelRlimit {
  std::uint64_t cur;
  std::uint64_t max;
};

// Set when the limit is raised; read in children.
std::atomic<bool> g_raised{false};
// Stored before g_raised, so a reader that sees g_raised true also sees this value.
std::atomic<std::uint64_t> g_original_soft{0};

int get_nofile(KernelRlimit& out) noexcept {
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &out) != 0) return errno;
  return 0;
}

int set_nofile(const KernelRlimit& limit) noexcept {
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

Result<DescriptorLimits> raise_descriptor_limit() {
  KernelRlimit limit{};
  if (const int err = get_nofile(limit); err != 0)
    return make_error(std::string("could not read the open file limit: ") + std::strerror(err));
  DescriptorLimits out{limit.cur, limit.cur, limit.max};
  // Example: soft 1024 and hard 524288 set both to 524288 and return {1024, 524288, 524288}. When
  // soft already equals hard, nothing is set.
  if (limit.cur < limit.max) {
    const KernelRlimit raised{limit.max, limit.max};
    if (const int err = set_nofile(raised); err != 0)
      return make_error("could not raise the open file limit from " + std::to_string(limit.cur) + " to " +
                        std::to_string(limit.max) + ": " + std::strerror(err));
    out.soft = limit.max;
  }
  g_original_soft.store(limit.cur);
  g_raised.store(true);
  return out;
}

std::uint64_t descriptor_limit() {
  KernelRlimit limit{};
  // A failed read is not reported; the common default of 1024 is returned instead.
  if (get_nofile(limit) != 0) return 1024;
  return limit.cur;
}

std::optional<std::uint64_t> open_descriptor_count(const std::filesystem::path& fd_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_dir, ec);
  if (ec) return std::nullopt;
  std::uint64_t n = 0;
  // increment(ec) reports a failed step through ec instead of throwing, so any error mid-listing
  // yields no count.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  if (ec) return std::nullopt;
  return n;
}

int restore_child_descriptor_limit() noexcept {
  if (!g_raised.load()) return 0;
  KernelRlimit limit{};
  if (const int err = get_nofile(limit); err != 0) return err;
  // Only the soft limit changes; the hard limit read here stays, so the child may raise it again.
  limit.cur = g_original_soft.load();
  return set_nofile(limit);
}

}  // namespace quorvane::lib
