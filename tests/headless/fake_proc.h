// A process file system of made-up processes for the steps' tests: each
// process's folder as a function gives it; no command names, children or
// owners, so each process is its own shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_probe/proc_fs.h"

namespace quorvane::headless::testing {

class FakeProc : public agent_probe::ProcFs {
 public:
  using Folders = std::function<std::optional<std::filesystem::path>(pid_t)>;
  explicit FakeProc(Folders folders = {}) : ProcFs("/nonexistent/proc"), folders(std::move(folders)) {}
  std::optional<std::string> read(std::uint32_t, std::string_view) const override { return std::nullopt; }
  std::optional<std::uint32_t> owner_uid(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> cwd(std::uint32_t pid) const override {
    return folders ? folders(static_cast<pid_t>(pid)) : std::nullopt;
  }
  Folders folders;  // none: no folder can be read
};

}  // namespace quorvane::headless::testing
