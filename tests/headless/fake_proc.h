// A process file system of made-up processes for the steps' tests: each
// process's folder as a function gives it, and its files as another does
// (none: no file can be read); no owners.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless::testing {

class FakeProc : public agent_probe::ProcFs {
 public:
  using Folders = std::function<std::optional<std::filesystem::path>(pid_t)>;
  // A process's file by its name below the process's folder ("statm",
  // "task/<pid>/children").
  using Files = std::function<std::optional<std::string>(pid_t, std::string_view)>;
  explicit FakeProc(Folders folders = {}, Files files = {})
      : ProcFs("/nonexistent/proc"), folders(std::move(folders)), files(std::move(files)) {}
  std::optional<std::string> read(std::uint32_t pid, std::string_view file) const override {
    return files ? files(static_cast<pid_t>(pid), file) : std::nullopt;
  }
  std::optional<std::uint32_t> owner_uid(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> cwd(std::uint32_t pid) const override {
    return folders ? folders(static_cast<pid_t>(pid)) : std::nullopt;
  }
  Folders folders;  // none: no folder can be read
  Files files;      // none: no file can be read
};

// Process trees for the resident-memory tests, read from any thread: each
// process's resident pages (its statm) and children. Counts the statm reads
// and keeps the thread that made the last.
class FakeTrees {
 public:
  void set(pid_t pid, std::uint64_t pages, std::string children = "") {
    std::lock_guard<std::mutex> g(mu_);
    procs_[pid] = Proc{pages, std::move(children)};
  }
  std::size_t statm_reads() const {
    std::lock_guard<std::mutex> g(mu_);
    return statm_reads_;
  }
  std::thread::id reader() const {
    std::lock_guard<std::mutex> g(mu_);
    return reader_;
  }
  FakeProc proc() {
    return FakeProc({}, [this](pid_t pid, std::string_view file) -> std::optional<std::string> {
      std::lock_guard<std::mutex> g(mu_);
      const auto it = procs_.find(pid);
      if (it == procs_.end()) return std::nullopt;
      if (file == "statm") {
        ++statm_reads_;
        reader_ = std::this_thread::get_id();
        return "100 " + std::to_string(it->second.pages) + " 10 1 0 50 0\n";
      }
      if (file == "task/" + std::to_string(pid) + "/children") return it->second.children;
      return std::nullopt;
    });
  }

 private:
  struct Proc {
    std::uint64_t pages = 0;
    std::string children;
  };
  mutable std::mutex mu_;
  std::map<pid_t, Proc> procs_;
  std::size_t statm_reads_ = 0;
  std::thread::id reader_;
};

}  // namespace quorvane::headless::testing
