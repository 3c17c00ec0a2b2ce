// A temporary directory standing in for /proc or a sysfs class: files are
// written with their parents, the tree is removed at the end.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelmory::testing {

class TreeFixture {
 public:
  TreeFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-pelmory-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TreeFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TreeFixture(const TreeFixture&) = delete;
  TreeFixture& operator=(const TreeFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& text) const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A process as /proc shows it: its stat line with the given name, parent
  // and user/system times, and its children file.
  void process(std::uint32_t pid, const std::string& name, std::uint32_t parent, std::uint64_t utime,
               std::uint64_t stime, const std::string& children = "") const {
    write(std::to_string(pid) + "/stat", stat_line(pid, name, parent, utime, stime));
    children_of(pid, children);
  }
  void children_of(std::uint32_t pid, const std::string& children) const {
    const std::string id = std::to_string(pid);
    write(id + "/task/" + id + "/children", children);
  }

  // A stat line as the kernel writes it (52 fields).
  static std::string stat_line(std::uint32_t pid, const std::string& name, std::uint32_t parent,
                               std::uint64_t utime, std::uint64_t stime) {
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) + " 1 1 0 -1 4194560 100 0 0 0 " +
           std::to_string(utime) + " " + std::to_string(stime) +
           " 0 0 20 0 1 0 12345 1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 "
           "0 0 0\n";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace pelmory::testing
