// The process file system as the probes read it: a root directory ("/proc"
// on a live system, a fixture tree in tests) and the owner of a process's
// directory. Only the few small per-process files named here are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent_probe {

inline constexpr std::string_view kProcRoot = "/proc";

class ProcFs {
 public:
  explicit ProcFs(std::filesystem::path root = std::filesystem::path(kProcRoot)) : root_(std::move(root)) {}
  virtual ~ProcFs() = default;

  const std::filesystem::path& root() const { return root_; }

  // <root>/<pid>/<file>, or nothing when it cannot be read.
  virtual std::optional<std::string> read(std::uint32_t pid, std::string_view file) const;
  // The owner uid of <root>/<pid_text> (links followed); `pid_text` is a
  // decimal process id or "self".
  virtual std::optional<std::uint32_t> owner_uid(std::string_view pid_text) const;
  // The target of <root>/<pid>/cwd.
  virtual std::optional<std::filesystem::path> cwd(std::uint32_t pid) const;

  // The children of the process's main thread, from
  // <root>/<pid>/task/<pid>/children, in file order; unreadable: none.
  std::vector<std::uint32_t> children(std::uint32_t pid) const;

 private:
  std::filesystem::path root_;
};

// The live system's /proc.
const ProcFs& live_proc();

// A decimal unsigned number with an optional leading "+" (no sign alone, no
// "-", no other character); nothing when it does not fit.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Splits at ASCII white space (space, tab, line feed, form feed, carriage
// return; a vertical tab is part of a word), dropping empty words.
std::vector<std::string_view> split_ascii_ws(std::string_view s);

// The process ids of a children file: every word that parses as an
// unsigned 32-bit number, in order; other words are skipped.
std::vector<std::uint32_t> parse_children(std::string_view text);

}  // namespace quorvane::agent_probe
