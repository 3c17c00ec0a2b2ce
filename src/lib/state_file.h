// Crash-safe state files: the writer (temporary file, sync, backup rotation,
// rename, directory sync), the readers with their fall-back to the backups,
// the per-tab file names and their move on a tab rename.
//
// The readers hand the candidates' text to an `accept` callback that parses
// it and keeps the value; the first candidate it accepts wins, so a file that
// is corrupt falls back to its backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state_fs.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

// The log target of the state files' messages, whoever writes them.
inline constexpr std::string_view kStateLogTarget = "quorvane";

inline constexpr std::string_view kTmpSuffix = ".tmp";
inline constexpr std::string_view kBakSuffix = ".bak";
inline constexpr std::string_view kBak1Suffix = ".bak.1";
inline constexpr std::string_view kBak2Suffix = ".bak.2";
inline constexpr std::string_view kTabsFileName = "tabs.json";
// Largest state file the tab-list reader loads (exactly this size is read).
inline constexpr std::uint64_t kStateFileCap = 16777216;

// `path` with `suffix` appended to its file name.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Whether a write syncs its folder itself, or leaves that to its caller,
// which syncs the folder once for many writes (before it counts on their
// names).
enum class FolderSync { kNow, kLater };

// Writes `bytes` as the new content of `target` (which lies in `dir`):
// creates `dir` as needed, writes <target>.tmp (mode 0600 from its creation),
// syncs it, rotates .bak.1 -> .bak.2, .bak -> .bak.1, target -> .bak when the
// target exists, renames the temporary file onto the target and syncs the
// directory. Every failure abandons the write silently; a failure before the
// rotation leaves the target and its copies untouched.
void write_json_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                       std::string_view bytes, StateFs& fs = real_state_fs());

// The new content of a state file made piece by piece: `put` writes each
// piece whole to the temporary file before the next is made, and returns
// false once a write failed, after which the maker stops.
using StatePut = std::function<bool(std::string_view piece)>;
using StateContent = std::function<void(const StatePut& put)>;

// write_json_atomic with content made piece by piece, so that a long
// content never needs to be held whole beside what it is made from.
void write_json_atomic_pieces(const std::filesystem::path& dir, const std::filesystem::path& target,
                              const StateContent& content, StateFs& fs = real_state_fs(),
                              FolderSync folder = FolderSync::kNow);

// How a write failed: the step ("open", "write", "sync", "rename") and the
// system's text for its cause.
struct StateWriteFailure {
  std::string step;
  std::string cause;
};

// The same steps without the backup rotation, for files holding secrets
// (token files): the old content is replaced only once the new one is
// durable. Returns whether the new content reached its name.
bool write_file_replacing(const std::filesystem::path& dir, const std::filesystem::path& target,
                          std::string_view bytes, StateFs& fs = real_state_fs(),
                          FolderSync folder = FolderSync::kNow);

// The same for callers that word and log the failure themselves: nothing
// is logged here; returns the failure, if any.
std::optional<StateWriteFailure> try_write_file_replacing(const std::filesystem::path& dir,
                                                          const std::filesystem::path& target, std::string_view bytes,
                                                          StateFs& fs = real_state_fs(),
                                                          FolderSync folder = FolderSync::kNow);

// <base>/quorvane/tabs.json
std::filesystem::path tabs_json_path(const std::filesystem::path& home_local_root);
// Writes the saved tab list below the home-local root.
void save_tabs_json(const std::filesystem::path& home_local_root, std::string_view bytes,
                    StateFs& fs = real_state_fs());
// The same for callers that word and log the failure themselves: nothing
// is logged here; returns the failure, if any.
std::optional<StateWriteFailure> try_save_tabs_json(const std::filesystem::path& home_local_root,
                                                    std::string_view bytes, StateFs& fs = real_state_fs());

// The text of a state file, or nothing: silently when it cannot be looked up
// or read or is not UTF-8; a file over 16 MiB is refused with a warning.
std::optional<std::string> read_state_file(const std::filesystem::path& path, StateFs& fs = real_state_fs());

// Returns true for a text the caller could parse (and has kept).
using StateAccept = std::function<bool(const std::string& text)>;

// The tab-list reader: `path`, then .bak, .bak.1, .bak.2, each through
// read_state_file; the first candidate accepted wins. A backup that wins is
// logged ("loaded state from backup {}"). Returns whether any was accepted.
bool load_state_with_backups(const std::filesystem::path& path, const StateAccept& accept,
                             StateFs& fs = real_state_fs());

// Files that stand in for per-tab files that could not take their names (a
// start that finished a cut short move set them apart): per name in the
// per-tab folder (a file or a copy, "<kind>_tab-<key>.json[.bak[.N]]"), the
// path of the file that holds what was to go under it. The per-tab readers
// read a name's stand-in right after the name itself.
using PerTabStandIns = std::map<std::string, std::filesystem::path>;

// The per-tab reader: `path`, then its .bak copy only (each followed by its
// stand-in); no size cap, no message.
bool load_per_tab_state(const std::filesystem::path& path, const StateAccept& accept,
                        StateFs& fs = real_state_fs(), const PerTabStandIns& stand_ins = {});

// A per-tab reader in two steps: `path` and its .bak copy are opened now
// (open_per_tab_state) and read by load_from() later, so what is read is
// what the files held under the name at the open, whatever renames, removes
// or rewrites them meanwhile.
class OpenedPerTabState {
 public:
  // The open files in turn, the file and then its .bak copy: `take` reads
  // one and returns true for one it could use.
  bool load_from(const std::function<bool(int fd)>& take) const;
  // Neither the file nor its copy was there (as a regular file).
  bool none() const { return files_.empty(); }
  // Why a name that held something could not be opened as a regular file
  // (a folder, a pipe, a file that may not be read): the first such cause.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  friend OpenedPerTabState open_per_tab_state(const std::filesystem::path& path, const PerTabStandIns& stand_ins);
  std::vector<UniqueFd> files_;
  std::optional<std::string> refused_;
};
// Each of the two followed by its stand-in, when it has one.
OpenedPerTabState open_per_tab_state(const std::filesystem::path& path, const PerTabStandIns& stand_ins = {});

// File key of a text: ASCII letters, digits, "-", "." and "_" kept, every
// other character one "_"; "_" put in front of an empty result or one that
// begins with "."; cut to 100 bytes; then "-" and the CRC-32 of the original
// text as eight lower-case hex digits.
std::string sanitize_file_key(std::string_view text);

enum class PerTabKind { Output, Tokens, Uptime, Power };

// <state root>/quorvane
std::filesystem::path per_tab_state_dir(const std::filesystem::path& state_root);
// The file key a per-tab file's name carries ("<kind>_tab-<key>.json...");
// empty for another name.
std::string_view per_tab_file_key_in(std::string_view file_name);
// <state root>/quorvane/<kind>_tab-<key>.json with the key of the tab's name.
std::filesystem::path per_tab_state_path(const std::filesystem::path& state_root, PerTabKind kind,
                                         std::string_view tab_name);
std::filesystem::path output_state_path(const std::filesystem::path& state_root, std::string_view tab_name);
std::filesystem::path tokens_state_path(const std::filesystem::path& state_root, std::string_view tab_name);
std::filesystem::path uptime_state_path(const std::filesystem::path& state_root, std::string_view tab_name);
std::filesystem::path power_state_path(const std::filesystem::path& state_root, std::string_view tab_name);

// Whether `file_name` is the temporary file write_json_atomic makes for a
// per-tab file, "<kind>_tab-<file key>.json.tmp": once a write is cut short
// by a kill, no tab reaches it, and the file it was to replace (or that
// one's .bak copy) still holds the content before it.
bool is_per_tab_temp_name(std::string_view file_name);

// Whether `file_name` is one of a tab's files (or copies) set aside while
// its tab's files move to a new name, "<kind>_tab-<file key>.json[.bak[.N]]
// .moving". Such a file may be the only copy of what it holds: it is put
// back, never removed.
bool is_set_aside_per_tab_name(std::string_view file_name);
// Whether `file_name` is a per-tab file or one of its copies,
// "<kind>_tab-<file key>.json[.bak[.N]]".
bool is_per_tab_file_or_copy_name(std::string_view file_name);
// The suffix of a set-aside file.
inline constexpr std::string_view kMovingSuffix = ".moving";

// A file set apart: one that could not go where it was going while its own
// name is taken, or what lay in a tab's way and could not be removed. It
// keeps its content under a name no state file has ("<name>.kept", or
// "<name>.kept.N" while that is taken), so nothing reads, moves or removes
// it and it blocks no name; it is named in the log for whoever wants it.
inline constexpr std::string_view kKeptSuffix = ".kept";
inline constexpr unsigned kKeptNameTries = 100;
// The kept name a file may take at its `attempt` (from 0).
std::string kept_name(std::string_view file_name, unsigned attempt);
// Gives the file at `path` the first kept name that is free, never over a
// name that holds a file. Its new path; none when it could not be renamed
// (errno says why).
std::optional<std::filesystem::path> set_apart(const std::filesystem::path& path, StateFs& fs = real_state_fs());

// Writes an already encoded per-tab value through write_json_atomic.
void write_per_tab_state(const std::filesystem::path& state_root, PerTabKind kind, std::string_view tab_name,
                         std::string_view bytes, StateFs& fs = real_state_fs());

// One per-tab file's new content, already encoded.
struct PerTabWrite {
  PerTabKind kind = PerTabKind::Uptime;
  std::string tab_name;
  std::string bytes;
};

// Each write in order as write_per_tab_state makes it, and one sync of the
// folder for all of them (none for no write).
void write_per_tab_states(const std::filesystem::path& state_root, const std::vector<PerTabWrite>& writes,
                          StateFs& fs = real_state_fs());

// Moves every per-tab file of a tab (output, tokens, uptime and power, each
// with its .bak, .bak.1 and .bak.2 copies) from the old name's key to the
// new name's key, then syncs the directory. Files that do not exist are
// skipped; nothing happens when both names give the same key.
void move_per_tab_files(const std::filesystem::path& state_root, std::string_view old_name,
                        std::string_view new_name, StateFs& fs = real_state_fs());

// One tab's files to move: from the key of the name they are under to the
// key of the tab's name now.
struct PerTabMove {
  std::string from;
  std::string to;
  friend bool operator==(const PerTabMove&, const PerTabMove&) = default;
};

// The moves, each as above, and one sync of the directory for all of them
// (none when no move changes a key). Each tab's files end under its own new
// name whatever order the moves are listed in: a tab that takes a name
// another of them leaves gets its own files there, not the other's. Every
// file is first set aside ("<file>.moving") and then takes its new name; a
// file that cannot take it goes back. The files alone: a caller whose tab
// list names the tabs moves them with it (tab_file_moves.h).
void move_per_tab_files(const std::filesystem::path& state_root, const std::vector<PerTabMove>& moves,
                        StateFs& fs = real_state_fs());

}  // namespace quorvane::lib
