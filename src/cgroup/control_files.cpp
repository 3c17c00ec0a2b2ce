/*
 * Writes and parses cgroup2 control files and empties a leaf group. Writers open only a file that
 * already exists, retry EINTR and loop over partial writes, while parsers split text into LF or CR
 * LF lines. kill_leaf_members ends the members through cgroup.kill, or sends SIGKILL to each pid
 * in cgroup.procs when that fails. It then watches cgroup.events until "populated" reads 0 or the
 * wait runs out, and kill_and_remove_leaf adds the rmdir.
 */
#include "cgroup/control_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "lib/file_io.h"
#include "lib/text.h"
#include "lib/unique_fd.h"

namespace quorvane::cgroup {
namespace {

constexpr std::string_view kPopulatedKey = "populated";
// The longest sleep between two looks at cgroup.events: the kernel also
// wakes a poll on the file when "populated" changes.
constexpr std::chrono::milliseconds kEmptyPoll{2};

// Each line of `text` without its LF (and a CR before it).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit accumulator cannot wrap: "4294967296" fails at its
    // last digit.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool write_control_file(const std::filesystem::path& path, std::string_view text) {
  int fd;
  do {
    // Without O_CREAT a missing control file fails the open instead of being created, and
    // O_NOFOLLOW refuses a symlink as the last component.
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

std::vector<std::uint32_t> parse_procs(std::string_view text) {
  std::vector<std::uint32_t> out;
  for_each_line(text, [&](std::string_view line) {
    if (auto pid = parse_u32(lib::trim_ws(line))) out.push_back(*pid);
  });
  return out;
}

std::optional<bool> parse_populated(std::string_view events_text) {
  std::optional<bool> out;
  for_each_line(events_text, [&](std::string_view line) {
    // Only the first line giving 0 or 1 counts; a line such as "populatedX 1" leaves the result
    // unset and scanning goes on.
    if (out || !line.starts_with(kPopulatedKey)) return;
    const std::string_view value = lib::trim_ws(line.substr(kPopulatedKey.size()));
    if (value == "0") out = false;
    if (value == "1") out = true;
  });
  return out;
}

namespace {

// The "populated" value of an open cgroup.events; none when unreadable.
std::optional<bool> read_populated(int fd) {
  char buf[512];
  ssize_t n;
  do {
    // pread at offset 0 rereads the file each round without seeking.
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return parse_populated(std::string_view(buf, static_cast<std::size_t>(n)));
}

// SIGKILL for every member listed now (kernels without cgroup.kill).
void kill_listed(const std::filesystem::path& leaf) {
  const auto text = lib::read_whole_file(leaf / kProcsFile);
  if (!text) return;
  for (const std::uint32_t pid : parse_procs(*text)) {
    // Skips 0, since kill(0) would signal our own process group, and 1, and ids beyond pid_t,
    // which would turn negative and name a process group.
    if (pid > 1 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
      (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

}  // namespace

bool kill_leaf_members(const std::filesystem::path& leaf, std::chrono::milliseconds wait) {
  const bool killed = write_control_file(leaf / kKillFile, "1");
  // Without cgroup.kill, pids are signalled now and again on each round below, which also reaches
  // members forked after a listing.
  if (!killed) kill_listed(leaf);
  int fd;
  do {
    fd = ::open((leaf / kEventsFile).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const lib::UniqueFd events(fd);
  if (!events) return true;  // nothing tells; the removal will
  // The kernel delivers the kills asynchronously.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // An unreadable file or a text without a "populated" line counts as empty.
    if (!read_populated(events.get()).value_or(false)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (!killed) kill_listed(leaf);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd p{events.get(), POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min(left, kEmptyPoll).count()));
  }
}

bool kill_and_remove_leaf(const std::filesystem::path& leaf, std::chrono::milliseconds wait) {
  (void)kill_leaf_members(leaf, wait);
  // ENOENT means the leaf is already gone and counts as success; otherwise errno stays as rmdir
  // set it.
  return ::rmdir(leaf.c_str()) == 0 || errno == ENOENT;
}

}  // namespace quorvane::cgroup
