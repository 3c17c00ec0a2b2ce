// The per-user roots every file of the program lives below, worked out from
// the environment on every call (nothing is cached), and the current
// directory of a process.
//
// The root functions are pure: they read the environment and return a path;
// they never create anything. Writers create directories with
// `create_dirs`, which also guards the no-HOME fallback below /tmp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/reaper_reports.h"
#include "lib/result.h"

namespace quorvane::lib {

// The product directory every user of a root appends.
inline constexpr std::string_view kProductDirName = "quorvane";
// Base of the roots when HOME is unset or not valid UTF-8.
inline constexpr std::string_view kNoHomeBase = "/tmp";
// What the roots below kNoHomeBase become when one of their existing
// directories (the product directory included) is a symbolic link, not a
// directory, or another user's: below it every open and mkdir fails, so
// nothing is read from or written to the planted place. One warning for
// each planted place.
inline constexpr std::string_view kRefusedRoot = "/dev/null/quorvane-refused-fallback";

// $XDG_STATE_HOME when it is valid UTF-8 and absolute, else
// <HOME or /tmp>/.local/state (a refused /tmp root: kRefusedRoot).
std::filesystem::path state_dir();
// $XDG_CONFIG_HOME when it is valid UTF-8 and absolute, else
// <HOME or /tmp>/.config.
std::filesystem::path config_dir();
// <HOME or /tmp>/.local; no XDG variable is consulted.
std::filesystem::path home_local_dir();

// True when HOME is set and valid UTF-8 (even when empty).
bool home_is_set();

// Tests only: the base of the no-HOME roots (default kNoHomeBase).
void set_no_home_base(const std::filesystem::path& base);

// Whether two paths are the same component by component, so that a
// trailing or doubled "/" makes no difference. Text only: nothing is looked
// up.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the absolute path `path` is `point` or lies below it, component
// by component ("/a/b" is below "/a", "/ab" is not). Text only: nothing is
// looked up.
bool at_or_below(std::string_view path, std::string_view point);

// The one form a folder's text is shown and kept in: empty and "."
// components left out, no separator at the end ("/" alone stays "/"; an
// empty text becomes "."). ".." stays: after a link it leads wherever the
// link went, which only the kernel knows. Text only: nothing is looked up.
std::string folder_form(std::string_view path);

// Whether `path` ends in kRemovedFolderMark (lib/reaper_reports.h): the
// folder may have been removed; only the folder itself can tell.
bool bears_removed_mark(const std::filesystem::path& path);

// The target of <proc_root>/<pid>/cwd, or nothing on any failure.
std::optional<std::filesystem::path> proc_cwd(std::int32_t pid,
                                              const std::filesystem::path& proc_root = "/proc");

// Creates `dir` with all missing parents (mode 0777 less the umask). When HOME
// is not set and `dir` lies below /tmp (the fallback roots), the directories
// below /tmp are made as by `create_private_dirs`.
Status create_dirs(const std::filesystem::path& dir);

// Creates `dir`, which must lie below `root`, one component at a time below
// `root` with mode 0700; every component (new or existing) must be a real
// directory, not a symbolic link, owned by this process's user. `root`
// itself must exist. An error names the refused path.
Status create_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace quorvane::lib
