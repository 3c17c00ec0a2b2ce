// Moving renamed tabs' per-tab files together with the tab list that names
// them, so that whenever the process dies the list on disk and the files
// under its names belong together.
//
// A pass's moves go in two steps through names of their own: every file
// that moves is first set aside ("<file>.moving"), then each set-aside file
// takes its new name. A record of the moves (kTabFileMovesName, in the
// per-tab folder) is written before anything moves; the list is written
// once every file is aside and that is durable, and its landing decides
// the outcome: a start that finds the record finishes the moves when the
// list on disk is the one the record names, and puts every set-aside file
// back under its old name otherwise (settle_tab_file_moves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state_file.h"
#include "lib/state_fs.h"

namespace quorvane::lib {

// The record of a pass's moves, in the per-tab folder.
inline constexpr std::string_view kTabFileMovesName = "tab-file-moves";

// The tab list a pass writes with its moves: its CRC-32 and length (what
// the record names) and the write itself, which returns whether the list
// reached its name. When the record of the moves cannot be written the list
// is not either: `refused` hears why (its step named after the record) and
// words it as the list's failure; without it the failure is logged here.
struct ListWrite {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::function<bool()> write;
  std::function<void(const StateWriteFailure&)> refused;
};

enum class ListedMove {
  kNoFileMoved,  // no file to move and none left under a new name; the list was not written
  kMoved,        // the list names the new names, and the files are there
  kNotMoved,     // nothing moved: every file is back where it was
};

// What a pass did. kNotMoved with `held` set: that move's files could not
// be set aside (`cause` says which file and why) and the list was not
// written; the other moves may be made without it. kNotMoved without it:
// the record or the list could not be written. kMoved: `not_arrived` names
// the moves (their indexes) of which a file could not take its new name
// and was set apart (lib/state_file.h): their tabs' values are not on disk
// under their names until written anew.
struct ListedMoves {
  ListedMove done = ListedMove::kNoFileMoved;
  std::optional<std::size_t> held;
  std::string cause;
  std::vector<std::size_t> not_arrived;
};

// The moves (as move_per_tab_files orders them) with the list: the record
// written and synced, every file set aside, the folder synced once, the
// list written, what lies under the new names and moves nowhere removed
// (the caller makes only moves onto names no tab of the list holds: what is
// there is left by a tab no longer listed; what cannot be removed, a
// folder, is set apart), every file under its new name, the folder synced
// again, the record removed. Every rename refuses to replace a name that
// holds a file. When a file cannot be set aside or the list cannot be
// written, every file this pass set aside goes back where it was. A
// set-aside file of no move of the pass, found where one of its files goes
// aside, is set apart first: it holds nothing but itself. A file that
// cannot take its new name once the list landed is set apart too, so the
// pass ends whole, with no record left (`not_arrived`).
ListedMoves move_per_tab_files_listed(const std::filesystem::path& state_root, const std::vector<PerTabMove>& moves,
                                      const ListWrite& list, StateFs& fs = real_state_fs());

// At start, before the list or any per-tab file is read: a record of moves
// an earlier run left is carried out to its end when the list on disk is
// the one it names, else undone, and then removed. Logs what it did. A
// set-aside file whose name is taken is never put over it. Undone, it goes
// back under its old name when that is free, else it is set apart, with a
// warning. Carried out, a file that cannot take the name the landed list
// gives it (taken, or its rename fails) never goes back under its old name,
// which no listed tab holds any more and a new tab would clear: it is set
// apart (said once; where it stays aside when even that fails) and stands
// in for its name, whose tab reads it at this start and saves it under its
// name. The stand-ins (for this start's readers).
PerTabStandIns settle_tab_file_moves(const std::filesystem::path& state_root,
                                     const std::filesystem::path& home_local_root, StateFs& fs = real_state_fs());

// Before a new tab's first save under each of `names`: every per-tab file
// and copy a closed tab left under the name is removed (what cannot be, a
// folder, is set apart), so the new tab starts with none of that tab's
// values. One line said per name, one sync of the folder when anything
// went. The caller hands only names no listed tab's files lie under.
void clear_left_files(const std::filesystem::path& state_root, const std::vector<std::string>& names,
                      StateFs& fs = real_state_fs());

}  // namespace quorvane::lib
