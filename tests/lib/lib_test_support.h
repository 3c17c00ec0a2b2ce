// Test helpers: environment variables set for one test and a private
// temporary directory removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

namespace quorvane::lib::testing {

// Sets or unsets variables; restores every touched variable on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores each remembered name to its first-seen state: set again if it existed, removed if it
  // did not.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first value seen for a name is kept, so repeated set or unset calls still restore
    // what was there before this object touched it.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt marks a variable that was absent, so the destructor unsets it rather than setting it
    // empty.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Owns a uniquely named directory under the system temporary directory and deletes it with its
// contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-lib-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place and creates the directory with mode 0700.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::lib::testing
