#include "lib/tab_file_moves.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "lib/log.h"
#include "lib/zlib_util.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

constexpr char kLogMoveFailed[] = "state file {} was not moved to {}: {}";
constexpr char kLogSetApart[] = "state file {} is set apart as {}: {}";
constexpr char kLogNotSetApart[] = "state file {} could not be set apart: {}";
constexpr char kWhyNameTaken[] = "{} is taken";
constexpr char kWhyInTheWay[] = "no move of this pass set it aside, and it was in the way of one";
constexpr char kWhyNotRemoved[] = "a renamed tab takes its name, and it could not be removed";
constexpr char kWhyNotRemovedNew[] = "a new tab takes its name, and it could not be removed";
constexpr char kWhyNotArrived[] = "it could not take its new name {}";
constexpr char kLogNewTabTakesName[] = "state: removed {} file(s) a closed tab left under the name {}, which a new tab "
                                       "takes";
constexpr char kLogLeftRemoved[] = "state file {} was left by a tab no longer listed: removed, as a renamed tab takes "
                                   "its name";
constexpr char kLogRecordNotWritten[] = "state file {} was not written ({} failed): {}";
constexpr char kLogRecordUnreadable[] = "state: {} is no record of tab file moves; the files it names stay as they are";
constexpr char kLogMovesFinished[] = "state: finished moving the files of renamed tabs that a stop cut short";
constexpr char kLogMovesPartly[] = "state: finished moving the files of renamed tabs that a stop cut short, but "
                                   "for those kept as said above";
constexpr char kLogMovesUndone[] = "state: put the files of renamed tabs back under their old names: a stop came "
                                   "before the tab list named the new ones";

// The record: a header line, the list's line, one line per file.
constexpr std::string_view kRecordHeader = "quorvane tab file moves";
constexpr std::string_view kListWord = "list";
constexpr std::string_view kMoveWord = "move";
constexpr std::string_view kLeftWord = "left";

constexpr PerTabKind kKinds[] = {PerTabKind::Output, PerTabKind::Tokens, PerTabKind::Uptime, PerTabKind::Power};
constexpr std::string_view kCopies[] = {"", kBakSuffix, kBak1Suffix, kBak2Suffix};

// One file's move, by its names in the per-tab folder.
struct FileMove {
  std::string from, to;
  std::size_t move = 0;  // the index of the tab's move it belongs to
};

struct Record {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::vector<FileMove> moves;
  // Files under the new names that no tab of the list holds any more.
  std::vector<std::string> left;
};

std::string cause_of(int err) { return err != 0 ? std::strerror(err) : std::string("unknown error"); }

fs::path aside_of(const fs::path& dir, const FileMove& m) { return dir / (m.from + std::string(kMovingSuffix)); }

// The files that move: each tab's files from the key of its old name to the
// key of its new one, in the order of the moves. A file goes with the first
// move that reads its name (two tabs of one name share their files).
std::vector<FileMove> plan_moves(const fs::path& state_root, const std::vector<PerTabMove>& moves, StateFs& fs) {
  const fs::path dir = per_tab_state_dir(state_root);
  std::vector<FileMove> out;
  std::set<std::string> taken;
  for (const PerTabMove& move : moves) {
    if (sanitize_file_key(move.from) == sanitize_file_key(move.to)) continue;
    for (const PerTabKind kind : kKinds) {
      const std::string from_base = per_tab_state_path(state_root, kind, move.from).filename().string();
      const std::string to_base = per_tab_state_path(state_root, kind, move.to).filename().string();
      for (const std::string_view copy : kCopies) {
        std::string from = from_base + std::string(copy);
        if (taken.contains(from) || !fs.exists(dir / from)) continue;
        taken.insert(from);
        const auto index = static_cast<std::size_t>(&move - moves.data());
        out.push_back(FileMove{std::move(from), to_base + std::string(copy), index});
      }
    }
  }
  return out;
}

// Sets the file at `path` apart (set_apart), saying so once with `why`;
// its new path, none when it stays where it is (said too).
std::optional<fs::path> set_apart_said(const fs::path& path, const std::string& why, StateFs& fs) {
  errno = 0;
  std::optional<fs::path> kept = set_apart(path, fs);
  if (kept) {
    QV_WARN(kStateLogTarget, kLogSetApart, path.string(), kept->string(), why);
  } else {
    QV_ERROR(kStateLogTarget, kLogNotSetApart, path.string(), cause_of(errno));
  }
  return kept;
}

// How far setting a plan's files aside went: the first `done` are aside;
// when not all, the move that could not go and why.
struct Aside {
  std::size_t done = 0;
  std::optional<std::pair<std::size_t, std::string>> failed;
};

// Every file of the plan to its set-aside name, in order, never over a name
// that holds a file. A set-aside file already there belongs to no move of
// this pass (one an earlier run could not put back): that file is set
// apart, so that it holds no move but its own, and the file goes aside
// after all. Anything else there (a folder) holds the move.
Aside set_aside(const fs::path& dir, const std::vector<FileMove>& plan, StateFs& fs) {
  Aside out;
  for (const FileMove& m : plan) {
    const fs::path aside = aside_of(dir, m);
    errno = 0;
    bool moved = fs.rename_noreplace(dir / m.from, aside);
    int err = errno;
    if (!moved && err == EEXIST && fs.is_regular_file(aside)) {
      // Said once, as it goes; a file that cannot go is said with the move
      // it holds, once per cause, by whoever holds that move.
      errno = 0;
      if (const auto kept = set_apart(aside, fs)) {
        QV_WARN(kStateLogTarget, kLogSetApart, aside.string(), kept->string(), kWhyInTheWay);
        errno = 0;
        moved = fs.rename_noreplace(dir / m.from, aside);
      }
      err = errno;
    }
    if (!moved) {
      out.failed = std::pair{m.move, fmt::format(kLogMoveFailed, (dir / m.from).string(), aside.string(), cause_of(err))};
      return out;
    }
    ++out.done;
  }
  return out;
}

// The first `count` files of the plan (those this pass set aside, or all a
// record names) back under their old names, when that name is free; one
// whose name is taken is set apart (said once). Never overwrites.
void put_back(const fs::path& dir, const std::vector<FileMove>& plan, std::size_t count, StateFs& fs) {
  for (std::size_t i = 0; i < count && i < plan.size(); ++i) {
    const FileMove& m = plan[i];
    const fs::path aside = aside_of(dir, m);
    if (!fs.exists(aside)) continue;
    const fs::path own = dir / m.from;
    errno = 0;
    if (fs.rename_noreplace(aside, own)) continue;
    if (errno == EEXIST) {
      (void)set_apart_said(aside, fmt::format(kWhyNameTaken, own.string()), fs);
    } else {
      QV_ERROR(kStateLogTarget, kLogMoveFailed, aside.string(), own.string(), cause_of(errno));
    }
  }
}

void put_back(const fs::path& dir, const std::vector<FileMove>& plan, StateFs& fs) {
  put_back(dir, plan, plan.size(), fs);
}

// Every set-aside file of the plan to its new name, never over a name that
// holds a file. The plan's files that could not go (logged; they stay aside).
std::vector<std::size_t> bring_to_new_names(const fs::path& dir, const std::vector<FileMove>& plan, StateFs& fs) {
  std::vector<std::size_t> stuck;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const FileMove& m = plan[i];
    const fs::path aside = aside_of(dir, m);
    if (!fs.exists(aside)) continue;
    errno = 0;
    if (fs.rename_noreplace(aside, dir / m.to)) continue;
    stuck.push_back(i);
    QV_ERROR(kStateLogTarget, kLogMoveFailed, (dir / m.from).string(), (dir / m.to).string(), cause_of(errno));
  }
  return stuck;
}

// What lies under the names the plan's tabs take and does not move away:
// every file and copy a tab no longer listed left there.
std::vector<std::string> left_under_new_names(const fs::path& state_root, const std::vector<PerTabMove>& moves,
                                              const std::vector<FileMove>& plan, StateFs& fs) {
  const fs::path dir = per_tab_state_dir(state_root);
  std::set<std::string> looked;
  for (const FileMove& m : plan) looked.insert(m.from);
  std::vector<std::string> out;
  // A tab with no file to move takes its new name all the same.
  for (const PerTabMove& move : moves) {
    if (sanitize_file_key(move.from) == sanitize_file_key(move.to)) continue;
    for (const PerTabKind kind : kKinds) {
      const std::string base = per_tab_state_path(state_root, kind, move.to).filename().string();
      for (const std::string_view copy : kCopies) {
        std::string name = base + std::string(copy);
        if (!looked.insert(name).second) continue;
        if (fs.exists(dir / name)) out.push_back(std::move(name));
      }
    }
  }
  return out;
}

// Removes the files a record names as left under new names, once the list
// naming those names has landed: only while a set-aside file of the record
// still goes to that name (a name a file already reached holds that file),
// or, for a name no file goes to, to another of its key, or when no file of
// the record goes to its key at all (a tab with nothing to move took it).
void remove_left(const fs::path& dir, const std::vector<FileMove>& plan, const std::vector<std::string>& left,
                 StateFs& fs) {
  for (const std::string& name : left) {
    const auto exact = std::find_if(plan.begin(), plan.end(), [&](const FileMove& m) { return m.to == name; });
    const auto of_key = [&](const FileMove& m) { return per_tab_file_key_in(m.to) == per_tab_file_key_in(name); };
    const bool arriving = exact != plan.end() ? fs.exists(aside_of(dir, *exact))
                                              : std::none_of(plan.begin(), plan.end(), of_key) ||
                                                    std::any_of(plan.begin(), plan.end(), [&](const FileMove& m) {
                                                      return of_key(m) && fs.exists(aside_of(dir, m));
                                                    });
    if (!arriving || !fs.exists(dir / name)) continue;
    fs.remove(dir / name);
    if (!fs.exists(dir / name)) {
      QV_INFO(kStateLogTarget, kLogLeftRemoved, (dir / name).string());
    } else {
      // What cannot be removed (a folder) goes out of the way instead.
      (void)set_apart_said(dir / name, kWhyNotRemoved, fs);
    }
  }
}

std::string record_text(const ListWrite& list, const std::vector<FileMove>& plan,
                        const std::vector<std::string>& left) {
  std::string out = fmt::format("{}\n{} {} {}\n", kRecordHeader, kListWord, crc32_hex(list.crc), list.size);
  for (const FileMove& m : plan) out += fmt::format("{} {} {}\n", kMoveWord, m.from, m.to);
  for (const std::string& name : left) out += fmt::format("{} {}\n", kLeftWord, name);
  return out;
}

// The words of one line, split at single blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// A record as written, or nothing. Only per-tab file names of the folder
// are accepted, so a record never moves anything else.
std::optional<Record> parse_record(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kRecordHeader) return std::nullopt;
  Record out;
  const std::vector<std::string_view> list = words_of(lines[1]);
  if (list.size() != 3 || list[0] != kListWord || list[1].size() != 8 || !parse_number(list[1], out.crc, 16) ||
      !parse_number(list[2], out.size, 10)) {
    return std::nullopt;
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string_view> w = words_of(lines[i]);
    if (w.size() == 2 && w[0] == kLeftWord && is_per_tab_file_or_copy_name(w[1])) {
      out.left.emplace_back(w[1]);
      continue;
    }
    if (w.size() != 3 || w[0] != kMoveWord || !is_per_tab_file_or_copy_name(w[1]) ||
        !is_per_tab_file_or_copy_name(w[2])) {
      return std::nullopt;
    }
    out.moves.push_back(FileMove{std::string(w[1]), std::string(w[2])});
  }
  return out;
}

}  // namespace

void move_per_tab_files(const fs::path& state_root, std::string_view old_name, std::string_view new_name,
                        StateFs& fs) {
  move_per_tab_files(state_root, {PerTabMove{std::string(old_name), std::string(new_name)}}, fs);
}

void move_per_tab_files(const fs::path& state_root, const std::vector<PerTabMove>& moves, StateFs& fs) {
  const std::vector<FileMove> plan = plan_moves(state_root, moves, fs);
  if (plan.empty()) return;
  const fs::path dir = per_tab_state_dir(state_root);
  // Every file leaves its name before any takes a new one: a tab taking a
  // name another leaves (a chain, a swap, a ring) gets its own files.
  const Aside aside = set_aside(dir, plan, fs);
  if (aside.failed) {
    QV_ERROR(kStateLogTarget, "{}", aside.failed->second);
    put_back(dir, plan, aside.done, fs);
  } else if (!bring_to_new_names(dir, plan, fs).empty()) {
    put_back(dir, plan, fs);
  }
  // The folder is synced once, however many tabs' files moved.
  fs.sync_dir(dir);
}

ListedMoves move_per_tab_files_listed(const fs::path& state_root, const std::vector<PerTabMove>& moves,
                                      const ListWrite& list, StateFs& fs) {
  const std::vector<FileMove> plan = plan_moves(state_root, moves, fs);
  const std::vector<std::string> left = left_under_new_names(state_root, moves, plan, fs);
  if (plan.empty() && left.empty()) return {};
  const fs::path dir = per_tab_state_dir(state_root);
  const fs::path record = dir / kTabFileMovesName;
  if (std::optional<StateWriteFailure> failed =
          try_write_file_replacing(dir, record, record_text(list, plan, left), fs, FolderSync::kLater)) {
    failed->step = fmt::format("{} {}", kTabFileMovesName, failed->step);
    if (list.refused) {
      list.refused(*failed);
    } else {
      QV_ERROR(kStateLogTarget, kLogRecordNotWritten, record.string(), failed->step, failed->cause);
    }
    return {ListedMove::kNotMoved, std::nullopt, {}, {}};
  }
  const Aside aside = set_aside(dir, plan, fs);
  // The record and every set-aside name are durable before the list names
  // the new names: a start after the list landed finds every file aside.
  fs.sync_dir(dir);
  if (aside.failed || !list.write()) {
    put_back(dir, plan, aside.done, fs);
    fs.remove(record);
    fs.sync_dir(dir);
    if (aside.failed) return {ListedMove::kNotMoved, aside.failed->first, aside.failed->second, {}};
    return {ListedMove::kNotMoved, std::nullopt, {}, {}};
  }
  // The list no longer names whoever left these: the names are the moving
  // tabs' now.
  remove_left(dir, plan, left, fs);
  ListedMoves out{ListedMove::kMoved, std::nullopt, {}, {}};
  // A file that could not take its new name is set apart: the list names
  // its tab under the new name, whose saves write there from now on, and
  // it holds no other move (its old name is another's to take).
  for (const std::size_t i : bring_to_new_names(dir, plan, fs)) {
    (void)set_apart_said(aside_of(dir, plan[i]), fmt::format(kWhyNotArrived, (dir / plan[i].to).string()), fs);
    if (std::find(out.not_arrived.begin(), out.not_arrived.end(), plan[i].move) == out.not_arrived.end()) {
      out.not_arrived.push_back(plan[i].move);
    }
  }
  // The new names are durable before the record goes, so a start never
  // undoes a pass whose list a later write replaced.
  fs.sync_dir(dir);
  fs.remove(record);
  return out;
}

PerTabStandIns settle_tab_file_moves(const fs::path& state_root, const fs::path& home_local_root, StateFs& fs) {
  const fs::path dir = per_tab_state_dir(state_root);
  const fs::path record_path = dir / kTabFileMovesName;
  PerTabStandIns stand_ins;
  const std::optional<std::string> text = fs.read_all(record_path);
  if (!text) return stand_ins;
  const std::optional<Record> record = parse_record(*text);
  if (!record) {
    // Whatever it named stays aside; the leftovers' rule puts it back.
    QV_WARN(kStateLogTarget, kLogRecordUnreadable, record_path.string());
    fs.remove(record_path);
    fs.sync_dir(dir);
    return stand_ins;
  }
  const std::optional<std::string> list = fs.read_all(tabs_json_path(home_local_root));
  const bool listed = list && list->size() == record->size && crc32(std::string_view(*list)) == record->crc;
  bool any = false;
  for (const FileMove& m : record->moves) any = any || fs.exists(aside_of(dir, m));
  bool all = true;
  if (listed) {
    remove_left(dir, record->moves, record->left, fs);
    // One that cannot move is its new name's tab's: set apart, never back
    // under a name no listed tab holds, and read in that name's place.
    for (const std::size_t i : bring_to_new_names(dir, record->moves, fs)) {
      const FileMove& m = record->moves[i];
      const fs::path aside = aside_of(dir, m);
      stand_ins[m.to] = set_apart_said(aside, fmt::format(kWhyNotArrived, (dir / m.to).string()), fs).value_or(aside);
      all = false;
    }
  } else {
    put_back(dir, record->moves, fs);
  }
  fs.sync_dir(dir);
  fs.remove(record_path);
  fs.sync_dir(dir);
  if (any) QV_INFO(kStateLogTarget, "{}", !listed ? kLogMovesUndone : all ? kLogMovesFinished : kLogMovesPartly);
  return stand_ins;
}

void clear_left_files(const fs::path& state_root, const std::vector<std::string>& names, StateFs& fs) {
  const fs::path dir = per_tab_state_dir(state_root);
  bool any = false;
  for (const std::string& tab_name : names) {
    std::size_t removed = 0;
    for (const PerTabKind kind : kKinds) {
      const fs::path base = per_tab_state_path(state_root, kind, tab_name);
      for (const std::string_view copy : kCopies) {
        const fs::path path = with_suffix(base, copy);
        if (!fs.exists(path)) continue;
        any = true;
        fs.remove(path);
        if (!fs.exists(path)) {
          ++removed;
        } else {
          (void)set_apart_said(path, kWhyNotRemovedNew, fs);
        }
      }
    }
    if (removed > 0) QV_INFO(kStateLogTarget, kLogNewTabTakesName, removed, tab_name);
  }
  if (any) fs.sync_dir(dir);
}

}  // namespace quorvane::lib
