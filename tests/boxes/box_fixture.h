// A throw-away working directory for the box tests, removed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvane::boxes::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  // The pid keeps separate test processes apart, and the static counter keeps several trees in one
  // process apart.
  TempTree() {
    static std::atomic<int> serial{0};
    root_ = fs::temp_directory_path() /
            ("qv-boxes-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
    // Clears anything left under the same name by an earlier run that reused the pid.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The root is made canonical so that tests can compare it with canonical paths returned by the
    // code under test, even if the temp folder is reached through a link.
    root_ = fs::canonical(root_);
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path path(const std::string& rel) const { return root_ / rel; }
  // Creates any missing parent folders and writes the text in binary mode, so that names and bytes
  // are stored exactly as given.
  fs::path write(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A relative target is resolved from the link's own folder, not from root_.
  void link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

 private:
  fs::path root_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quorvane::boxes::testing
