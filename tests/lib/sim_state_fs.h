// An in-memory file system for the state-file seam that knows what is
// durable: file data becomes durable at sync(fd), names (creations,
// renames, removals) at the sync_dir of their folder. It can crash after a
// number of mutating calls (every later call fails and does nothing) and
// then lose power, which throws away whatever was not durable.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/state_fs.h"

namespace quorvane::lib::testing {

class SimStateFs final : public StateFs {
 public:
  struct Inode {
    std::string data, durable;
    unsigned mode = 0;
    bool folder = false;  // never removed, never read
  };

  // Mutating calls allowed before the crash (-1: never crash).
  void crash_after(int ops) { budget_ = ops; }
  int ops() const { return ops_; }
  // Loses power: keeps only durable data, and durable names unless
  // `keep_names` (a file system that happened to write its metadata).
  void power_loss(bool keep_names) {
    if (!keep_names) names_ = durable_names_;
    for (auto& inode : all_) inode->data = inode->durable;
    fds_.clear();
    budget_ = -1;
  }
  // Puts a file in place as if written and synced long ago.
  void put_durable(const std::string& path, const std::string& data, unsigned mode = 0600) {
    auto inode = std::make_shared<Inode>(Inode{data, data, mode});
    all_.push_back(inode);
    names_[path] = inode;
    durable_names_[path] = inode;
  }
  // Puts an (empty) folder in place, durable.
  void put_folder(const std::string& path) {
    auto inode = std::make_shared<Inode>(Inode{"", "", 0700, true});
    all_.push_back(inode);
    names_[path] = inode;
    durable_names_[path] = inode;
  }
  bool is_folder(const std::string& path) const {
    auto it = names_.find(path);
    return it != names_.end() && it->second->folder;
  }
  std::optional<std::string> content(const std::string& path) const {
    auto it = names_.find(path);
    if (it == names_.end()) return std::nullopt;
    return it->second->data;
  }
  std::optional<unsigned> mode(const std::string& path) const {
    auto it = names_.find(path);
    if (it == names_.end()) return std::nullopt;
    return it->second->mode;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, i] : names_) out.push_back(n);
    return out;
  }
  void truncate(const std::string& path, std::size_t size) {
    auto& inode = names_.at(path);
    inode->data.resize(size);
    inode->durable = inode->data;
  }
  // Fault switches.
  bool fail_writes = false;
  bool fail_sync = false;
  bool short_writes = false;
  // Renames onto these names fail with EIO.
  std::set<std::string> fail_renames_to;

  bool create_dirs(const std::filesystem::path&) override { return step(); }
  int open_for_write(const std::filesystem::path& path, unsigned mode) override {
    if (!step()) return -1;
    auto& slot = names_[path.string()];
    if (!slot) {
      slot = std::make_shared<Inode>(Inode{"", "", mode});
      all_.push_back(slot);
    }
    slot->data.clear();
    const int fd = next_fd_++;
    fds_[fd] = slot;
    return fd;
  }
  bool set_mode(int fd, unsigned mode) override {
    if (!step()) return false;
    fds_.at(fd)->mode = mode;
    return true;
  }
  long write_some(int fd, const char* data, std::size_t size) override {
    if (!step() || fail_writes) return -1;
    const std::size_t n = short_writes && size > 1 ? size / 2 : size;
    fds_.at(fd)->data.append(data, n);
    return static_cast<long>(n);
  }
  bool sync(int fd) override {
    if (!step() || fail_sync) return false;
    auto& inode = fds_.at(fd);
    inode->durable = inode->data;
    return true;
  }
  void close(int fd) override {
    if (step()) fds_.erase(fd);
  }
  bool exists(const std::filesystem::path& path) override { return alive() && names_.count(path.string()) > 0; }
  bool is_regular_file(const std::filesystem::path& path) override {
    return alive() && names_.count(path.string()) > 0 && !is_folder(path.string());
  }
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!step()) return false;
    auto it = names_.find(from.string());
    if (it == names_.end()) return false;
    auto inode = it->second;
    names_.erase(it);
    names_[to.string()] = inode;
    return true;
  }
  bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!step()) return false;
    if (fail_renames_to.contains(to.string())) {
      errno = EIO;
      return false;
    }
    auto it = names_.find(from.string());
    if (it == names_.end()) {
      errno = ENOENT;
      return false;
    }
    if (names_.count(to.string()) > 0) {
      errno = EEXIST;
      return false;
    }
    auto inode = it->second;
    names_.erase(it);
    names_[to.string()] = inode;
    return true;
  }
  bool link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!step()) return false;
    auto it = names_.find(from.string());
    if (it == names_.end() || names_.count(to.string()) > 0) return false;
    names_[to.string()] = it->second;
    return true;
  }
  void remove(const std::filesystem::path& path) override {
    if (step() && !is_folder(path.string())) names_.erase(path.string());
  }
  // Only the names of that folder become durable.
  bool sync_dir(const std::filesystem::path& dir) override {
    if (!step()) return false;
    ++dir_syncs_;
    const auto in_dir = [&](const std::string& name) { return std::filesystem::path(name).parent_path() == dir; };
    std::erase_if(durable_names_, [&](const auto& entry) { return in_dir(entry.first); });
    for (const auto& [name, inode] : names_) {
      if (in_dir(name)) durable_names_[name] = inode;
    }
    return true;
  }
  // How many times a folder was synced.
  int dir_syncs() const { return dir_syncs_; }
  std::optional<std::uint64_t> file_size(const std::filesystem::path& path) override {
    auto c = content(path.string());
    if (!c) return std::nullopt;
    return c->size();
  }
  std::optional<std::string> read_all(const std::filesystem::path& path) override {
    if (is_folder(path.string())) return std::nullopt;
    return content(path.string());
  }

 private:
  int dir_syncs_ = 0;
  bool alive() const { return budget_ < 0 || ops_ < budget_; }
  bool step() {
    if (!alive()) return false;
    ++ops_;
    return true;
  }

  std::map<std::string, std::shared_ptr<Inode>> names_, durable_names_;
  std::map<int, std::shared_ptr<Inode>> fds_;
  std::vector<std::shared_ptr<Inode>> all_;
  int next_fd_ = 3;
  int budget_ = -1;
  int ops_ = 0;
};

}  // namespace quorvane::lib::testing
