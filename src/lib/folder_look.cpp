#include "lib/folder_look.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvane::lib {
namespace {

namespace fs = std::filesystem;

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line feeds
// and backslashes as three octal digits after a backslash.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

FolderLook enter_folder(const std::string& path) {
  FolderLook out;
  if (path.empty() || path.find('\0') != std::string::npos) return out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  out.answer = FolderLook::Answer::kNotEntered;
  UniqueFd dir;
  // Entered as a program started there enters it (the same walk and the
  // same permission check), in a working directory of this thread's own;
  // where the thread cannot have one, the folder is only opened.
  if (::unshare(CLONE_FS) == 0) {
    if (::chdir(path.c_str()) != 0) return out;
    dir.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    dir.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return out;
  out.answer = FolderLook::Answer::kEntered;
  out.dir = std::make_shared<const UniqueFd>(std::move(dir));
  return out;
}

std::string mount_point_of(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path, ec);
  if (ec) return "/";
  target = target.lexically_normal();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string best = "/";
  std::size_t best_len = 0;
  while (std::getline(in, line)) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at);
    const std::string point = unescape_mount_point(line.substr(at, end == std::string::npos ? end : end - at));
    const fs::path mount = fs::path(point).lexically_normal();
    if (point.size() >= best_len && holds(mount, target)) {
      best = point;
      best_len = point.size();
    }
  }
  return best;
}

FolderLooks::FolderLooks(Seams seams) : shared_(std::make_shared<Shared>()) {
  if (!seams.enter) seams.enter = enter_folder;
  if (!seams.mount_of) seams.mount_of = mount_point_of;
  shared_->seams = std::move(seams);
}

bool FolderLooks::Pending::settled() const {
  std::lock_guard<std::mutex> g(mu_);
  return answer_.has_value() || std::chrono::steady_clock::now() >= deadline_;
}

FolderLook FolderLooks::Pending::result() const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_until(g, deadline_, [&] { return answer_.has_value(); });
  if (answer_) return *answer_;
  return FolderLook{FolderLook::Answer::kNoAnswer, nullptr};
}

std::shared_ptr<const FolderLooks::Pending> FolderLooks::start(const std::string& path,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::function<void()> answered) {
  auto pending = std::make_shared<Pending>();
  pending->deadline_ = deadline;
  const std::string mount = shared_->seams.mount_of(path);
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    auto& deadlines = shared_->under_way[mount];
    if (!deadlines.empty() && *deadlines.begin() <= std::chrono::steady_clock::now()) {
      // The mount holds a look that did not answer: this one would wait as
      // long, and hold a thread more.
      pending->answer_ = FolderLook{FolderLook::Answer::kNoAnswer, nullptr};
      return pending;
    }
    deadlines.insert(deadline);
  }
  auto body = [shared = shared_, pending, path, mount, deadline, answered = std::move(answered)] {
    FolderLook got;
    try {
      got = shared->seams.enter(path);
    } catch (...) {
      got = FolderLook{FolderLook::Answer::kNotDirectory, nullptr};
    }
    {
      std::lock_guard<std::mutex> g(pending->mu_);
      pending->answer_ = std::move(got);
    }
    pending->cv_.notify_all();
    {
      std::lock_guard<std::mutex> g(shared->mu);
      auto it = shared->under_way.find(mount);
      if (it != shared->under_way.end()) {
        if (auto at = it->second.find(deadline); at != it->second.end()) it->second.erase(at);
        if (it->second.empty()) shared->under_way.erase(it);
      }
    }
    if (answered) answered();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();  // no thread to be had: looked into here
  }
  return pending;
}

FolderLook FolderLooks::look(const std::string& path, std::chrono::milliseconds bound) {
  return start(path, std::chrono::steady_clock::now() + bound)->result();
}

}  // namespace quorvane::lib
