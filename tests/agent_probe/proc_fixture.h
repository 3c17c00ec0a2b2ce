// A fixture process tree on disk, laid out like /proc: <root>/<pid>/comm,
// stat, status, task/<pid>/children, cwd; and <root>/self.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "agent_probe/proc_fs.h"

namespace quorvane::agent_probe::testing {

class ProcFixture {
 public:
  ProcFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-proc-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "self");
  }
  ~ProcFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // A process with its name, state letter and children file text.
  void process(std::uint32_t pid, const std::string& comm, char state = 'S', const std::string& children = "") {
    write(pid, "comm", comm + "\n");
    write(pid, "stat", stat_line(pid, comm, state, 1, 2, 1));
    write(pid, "task/" + std::to_string(pid) + "/children", children);
  }
  void write(std::uint32_t pid, const std::string& file, const std::string& text) {
    const auto path = root_ / std::to_string(pid) / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void remove(std::uint32_t pid, const std::string& file) { std::filesystem::remove(root_ / std::to_string(pid) / file); }
  void cwd(std::uint32_t pid, const std::filesystem::path& target) {
    std::filesystem::create_directories(root_ / std::to_string(pid));
    std::filesystem::create_symlink(target, root_ / std::to_string(pid) / "cwd");
  }

  // A stat line as the kernel writes it (52 fields), with the given name,
  // state, user and system time and thread count.
  static std::string stat_line(std::uint32_t pid, const std::string& comm, char state, std::uint64_t utime,
                               std::uint64_t stime, std::uint64_t threads) {
    std::string s = std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 4194560 100 0 0 0 " +
                    std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 " + std::to_string(threads) +
                    " 0 12345 1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 "
                    "0 0 0\n";
    return s;
  }

 private:
  std::filesystem::path root_;
};

// The fixture's files with owners given per process (the daemon is "self").
class FakeOwners : public ProcFs {
 public:
  explicit FakeOwners(std::filesystem::path root) : ProcFs(std::move(root)) {}
  std::map<std::string, std::uint32_t> uids{{"self", 1000}};
  std::uint32_t default_uid = 1000;
  std::optional<std::uint32_t> owner_uid(std::string_view pid_text) const override {
    auto it = uids.find(std::string(pid_text));
    if (it != uids.end()) return it->second;
    if (!std::filesystem::exists(root() / std::filesystem::path(pid_text))) return std::nullopt;
    return default_uid;
  }
};

}  // namespace quorvane::agent_probe::testing
