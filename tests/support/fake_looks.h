// Looks a test makes in place of look processes (lib/folder_look.h): each is
// the daemon's end of a socket pair. The test either answers on the other
// end at once, as a look that entered its folder does, or holds that end,
// so the look never answers until the test lets it go (it then ends
// unanswered).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/fd_passing.h"
#include "lib/folder_look.h"
#include "lib/reaper_reports.h"
#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::test_support {

// Says on `channel` that a folder was entered, handing `fd` over as the
// folder (any descriptor serves: a test can tell by a pipe's end whether the
// other side still holds it); false when it could not be said.
inline bool tell_entered_fd(int channel, int fd) {
  const char word = static_cast<char>(lib::FolderLookWord::entered);
  return lib::send_with_fd(channel, std::string_view(&word, 1), fd, MSG_NOSIGNAL) == 0;
}

// Says on `channel` that `folder` was entered, handing it over open; false
// when it could not be said.
inline bool tell_entered(int channel, const std::string& folder) {
  lib::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return tell_entered_fd(channel, dir.get());
}

// Says on `channel` what a look found of the folder it opened: `word`, the
// folder's identity and `path` as the path it checked (an empty one: the
// word alone, as a look that read neither says), with `fd` beside it (none
// when negative); false when it could not be said.
inline bool tell_found(int channel, lib::FolderLookWord word, const lib::FolderLookFound& identity,
                       const std::string& path, int fd = -1) {
  std::string record(1, static_cast<char>(word));
  if (!path.empty()) {
    record.append(reinterpret_cast<const char*>(&identity), sizeof identity);
    record.append(path);
  }
  return lib::send_with_fd(channel, record, fd, MSG_NOSIGNAL) == 0;
}

struct FakeLooks {
  // Whether a look answers at once that it entered its folder; otherwise
  // the other end of its socket is held.
  bool answer = false;
  std::mutex mu;
  std::vector<std::string> started;
  std::vector<lib::UniqueFd> held;

  lib::Result<lib::UniqueFd> start(const std::string& path) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
    lib::UniqueFd ours(ends[0]);
    lib::UniqueFd theirs(ends[1]);
    std::lock_guard<std::mutex> g(mu);
    started.push_back(path);
    if (!answer) {
      held.push_back(std::move(theirs));
    } else if (!tell_entered(theirs.get(), path)) {
      return lib::make_error("sendmsg");
    }
    return ours;
  }
  // Says of every held look that it entered `folder`.
  void enter_held(const std::string& folder) {
    std::lock_guard<std::mutex> g(mu);
    for (const lib::UniqueFd& end : held) tell_entered(end.get(), folder);
  }
  // Says of every held look that it entered a folder, handing `fd` over.
  void enter_held_fd(int fd) {
    std::lock_guard<std::mutex> g(mu);
    for (const lib::UniqueFd& end : held) tell_entered_fd(end.get(), fd);
  }
  // Lets every held look go unanswered.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    held.clear();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return started.size();
  }
};

}  // namespace quorvane::test_support
