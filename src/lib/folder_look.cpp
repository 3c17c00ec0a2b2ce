#include "lib/folder_look.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/log.h"
#include "lib/own_children.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"

namespace quorvane::lib {

struct FolderLooks::Look {
  std::string key;  // the folder, lexically normal
  std::chrono::steady_clock::time_point deadline;  // its first asker's
  UniqueFd channel;
  std::mutex mu;
  std::optional<FolderLook> answer;  // once its word (or its end) came
};

namespace {

constexpr std::string_view kLogTarget = "quorvane::folder_look";
// A waiter looks again at least this often, whoever took the word meanwhile.
constexpr std::chrono::milliseconds kPollSlice{100};

FolderLook no_answer() { return FolderLook{FolderLook::Answer::kNoAnswer, nullptr}; }

// The folder a path names, spelled one way: lexically normal, without a
// separator at its end.
std::string folder_key(const std::string& path) {
  std::string key = std::filesystem::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

Result<UniqueFd> start_look_process(const std::string& program, const std::string& path) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return make_error(std::string("socket: ") + std::strerror(errno));
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  SpawnRequest req;
  req.program = program;
  req.argv0 = kReaperProgramName;
  req.args = {kFolderLookWord, kFolderLookNoDaemon, path};
  req.clear_env = true;
  req.stdout_fd = theirs.get();
  auto pid = spawn_process(req);
  if (!pid) return pid.error();
  theirs.reset();
  // The first process only starts the look's own and leaves.
  int status = 0;
  while (wait_own_child(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ours;
}

std::optional<FolderLook> take_look_word(int channel) {
  unsigned char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  UniqueFd dir;
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (!dir) {
          dir.reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
  }
  // Ended without a word (or a word of no known kind): as no answer.
  if (n != 1) return no_answer();
  switch (static_cast<FolderLookWord>(byte)) {
    case FolderLookWord::entered:
      if (!dir) return FolderLook{FolderLook::Answer::kNotEntered, nullptr};
      return FolderLook{FolderLook::Answer::kEntered, std::make_shared<const UniqueFd>(std::move(dir))};
    case FolderLookWord::not_entered:
      return FolderLook{FolderLook::Answer::kNotEntered, nullptr};
    case FolderLookWord::not_directory:
      return FolderLook{FolderLook::Answer::kNotDirectory, nullptr};
  }
  return no_answer();
}

FolderLooks::FolderLooks(std::optional<std::string> look_program) : shared_(std::make_shared<Shared>()) {
  if (look_program) {
    shared_->seams.start = [program = std::move(*look_program)](const std::string& path) {
      return start_look_process(program, path);
    };
  }
}

FolderLooks::FolderLooks(Seams seams) : shared_(std::make_shared<Shared>()) { shared_->seams = std::move(seams); }

std::optional<FolderLook> FolderLooks::Pending::answered_now() const {
  if (answer_) return answer_;
  std::lock_guard<std::mutex> g(look_->mu);
  if (!look_->answer) look_->answer = take_look_word(look_->channel.get());
  return look_->answer;
}

bool FolderLooks::Pending::settled() const {
  return answered_now().has_value() || std::chrono::steady_clock::now() >= deadline_;
}

bool FolderLooks::Pending::wait_until(std::chrono::steady_clock::time_point until) const {
  for (;;) {
    if (answered_now()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return true;
    const auto limit = std::min(until, deadline_);
    if (now >= limit) return false;
    const auto wait = std::min<std::chrono::steady_clock::duration>(limit - now, kPollSlice);
    pollfd p{look_->channel.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
}

FolderLook FolderLooks::Pending::result() const {
  wait_until(deadline_);
  if (auto got = answered_now()) return *got;
  return no_answer();
}

std::shared_ptr<const FolderLooks::Pending> FolderLooks::start(const std::string& path,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::function<void()> answered) {
  // Forgets a look once its answer is taken, or once nobody waits for one
  // that may still answer in time; one that outlived its bound unanswered
  // stays, as the verdict on its folder, until it has ended.
  struct Releasing : Pending {
    std::weak_ptr<Shared> shared;
    ~Releasing() {
      if (!look_) return;
      auto s = shared.lock();
      if (!s) return;
      bool answered_in_time;
      {
        std::lock_guard<std::mutex> g(look_->mu);
        answered_in_time = look_->answer.has_value();
      }
      std::lock_guard<std::mutex> g(s->mu);
      auto it = s->under_way.find(look_->key);
      if (it == s->under_way.end() || it->second != look_) return;
      const bool nobody_else = look_.use_count() <= 2;  // the table's and this one's
      if (answered_in_time || (nobody_else && std::chrono::steady_clock::now() < look_->deadline)) {
        s->under_way.erase(it);
      }
    }
  };
  auto pending = std::make_shared<Releasing>();
  pending->deadline_ = deadline;
  pending->shared = shared_;
  if (path.empty() || path.find('\0') != std::string::npos) {
    pending->answer_ = FolderLook{};
    return pending;
  }
  const std::string key = folder_key(path);
  std::unique_lock<std::mutex> g(shared_->mu);
  if (auto it = shared_->under_way.find(key); it != shared_->under_way.end()) {
    const std::shared_ptr<Look> earlier = it->second;
    bool ended;
    {
      std::lock_guard<std::mutex> lg(earlier->mu);
      if (!earlier->answer) earlier->answer = take_look_word(earlier->channel.get());
      ended = earlier->answer.has_value();
    }
    if (ended) {
      shared_->under_way.erase(it);  // this one looks afresh
    } else if (std::chrono::steady_clock::now() >= earlier->deadline) {
      // The earlier look at this very folder did not answer in its bound
      // and has not ended: this one would wait as long.
      pending->answer_ = no_answer();
      return pending;
    } else {
      pending->look_ = earlier;  // answered with it
      return pending;
    }
  }
  Result<UniqueFd> channel =
      shared_->seams.start ? shared_->seams.start(path) : Result<UniqueFd>(make_error("no look program"));
  if (!channel) {
    g.unlock();
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kFolderLookNotStartedFormat), path, channel.error().message));
    pending->answer_ = no_answer();
    return pending;
  }
  auto look = std::make_shared<Look>();
  look->key = key;
  look->deadline = deadline;
  look->channel = std::move(channel).value();
  shared_->under_way[key] = look;
  pending->look_ = look;
  g.unlock();
  if (answered) {
    auto wait = [look, deadline, answered = std::move(answered)] {
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        pollfd p{look->channel.get(), POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        const int r = ::poll(&p, 1, ms);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return;
      }
      answered();
    };
    try {
      std::thread(std::move(wait)).detach();
    } catch (const std::system_error&) {
      // The caller finds the answer when it asks.
    }
  }
  return pending;
}

FolderLook FolderLooks::look(const std::string& path, std::chrono::milliseconds bound) {
  return start(path, std::chrono::steady_clock::now() + bound)->result();
}

}  // namespace quorvane::lib
