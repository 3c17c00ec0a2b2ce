#include "lib/tab_file_moves.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/zlib_util.h"
#include "sim_state_fs.h"

namespace quorvane::lib {
namespace {

using testing::SimStateFs;
namespace fs = std::filesystem;

const fs::path kRoot = "/state";
const fs::path kHome = "/home";

// A tab list as these tests write it: "{id=name,id=name}".
using Names = std::map<std::string, std::string>;  // tab id -> name

std::string list_text(const Names& names) {
  std::string out = "{";
  for (const auto& [id, name] : names) out += (out.size() > 1 ? "," : "") + id + "=" + name;
  return out + "}";
}

Names names_of(const std::string& text) {
  Names out;
  const std::string body = text.substr(1, text.size() - 2);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find(',', at), body.size());
    const std::string pair = body.substr(at, end - at);
    out[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    at = end + 1;
  }
  return out;
}

// The list a start reads (with the fall-back to its copies).
std::optional<Names> read_list(SimStateFs& sim) {
  std::optional<std::string> text;
  load_state_with_backups(tabs_json_path(kHome), [&](const std::string& t) {
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
    text = t;
    return true;
  }, sim);
  if (!text) return std::nullopt;
  return names_of(*text);
}

// What each tab keeps in its files, by kind and copy.
struct Owned {
  PerTabKind kind;
  std::string_view copy;
  std::string what;
};
const std::vector<Owned> kOwned = {
    {PerTabKind::Output, "", "text"},     {PerTabKind::Output, kBakSuffix, "older text"},
    {PerTabKind::Uptime, "", "uptime"},   {PerTabKind::Power, "", "energy"},
    {PerTabKind::Tokens, "", "tokens"},   {PerTabKind::Tokens, kBak1Suffix, "older tokens"},
};

std::string path_of(const Owned& o, const std::string& name) {
  return with_suffix(per_tab_state_path(kRoot, o.kind, name), o.copy).string();
}

void put_files(SimStateFs& sim, const Names& names) {
  for (const auto& [id, name] : names) {
    for (const Owned& o : kOwned) sim.put_durable(path_of(o, name), id + " " + o.what);
  }
}

// Tabs with their files and the list naming them, all durable.
void put_tabs(SimStateFs& sim, const Names& names) {
  put_files(sim, names);
  sim.put_durable(tabs_json_path(kHome).string(), list_text(names));
}

// A pass's moves: the renamed tabs (by id) and their new names.
struct Case {
  std::string what;
  Names before;
  std::map<std::string, std::string> renamed;  // id -> new name
  // Tabs no longer listed whose files are still there.
  Names left{};
};

const std::vector<Case> kCases = {
    {"one", {{"A", "a"}, {"B", "b"}}, {{"A", "z"}}},
    // A to z, B to x, A to b: A's files go to b, which B's leave.
    {"chain", {{"A", "a"}, {"B", "b"}}, {{"A", "b"}, {"B", "x"}}},
    {"swap", {{"A", "a"}, {"B", "b"}}, {{"A", "b"}, {"B", "a"}}},
    {"ring of three", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, {{"A", "b"}, {"B", "c"}, {"C", "a"}}},
    // What a closed tab left under the name gives way to the renamed tab's.
    {"onto a closed tab's name", {{"A", "a"}}, {{"A", "c"}}, {{"C", "c"}}},
};

std::vector<PerTabMove> moves_of(const Case& c) {
  std::vector<PerTabMove> out;
  for (const auto& [id, to] : c.renamed) out.push_back(PerTabMove{c.before.at(id), to});
  return out;
}

Names after(const Case& c) {
  Names out = c.before;
  for (const auto& [id, to] : c.renamed) out[id] = to;
  return out;
}

ListedMoves run_pass(SimStateFs& sim, const Case& c) {
  const std::string text = list_text(after(c));
  ListWrite list;
  list.crc = crc32(std::string_view(text));
  list.size = text.size();
  list.write = [&] { return !try_save_tabs_json(kHome, text, sim).has_value(); };
  return move_per_tab_files_listed(kRoot, moves_of(c), list, sim);
}

// Every tab of the list finds its own files under the name the list gives
// it, and nothing is left aside.
void expect_together(SimStateFs& sim, const Case& c, const std::string& when) {
  const std::optional<Names> listed = read_list(sim);
  ASSERT_TRUE(listed) << when;
  EXPECT_TRUE(*listed == c.before || *listed == after(c)) << when << ": " << list_text(*listed);
  for (const auto& [id, name] : *listed) {
    for (const Owned& o : kOwned) {
      EXPECT_EQ(sim.content(path_of(o, name)), id + " " + o.what) << when << ": " << path_of(o, name);
    }
  }
  for (const std::string& name : sim.names()) {
    EXPECT_FALSE(name.ends_with(kMovingSuffix)) << when << ": " << name;
    EXPECT_NE(fs::path(name).filename().string(), kTabFileMovesName) << when;
  }
}

// A kill (names and data as the kernel holds them) or a power loss (only
// what was synced) after every step of the pass: the next start finds the
// list and the files together, each tab with its own files.
TEST(TabFileMoves, AStopAtAnyStepOfAPassLeavesTheListAndTheFilesTogether) {
  install_daemon_logger();
  for (const Case& c : kCases) {
    SimStateFs whole;
    put_files(whole, c.left);
    put_tabs(whole, c.before);
    ASSERT_EQ(run_pass(whole, c).done, ListedMove::kMoved) << c.what;
    const int steps = whole.ops();
    for (int k = 0; k <= steps; ++k) {
      for (const bool power_loss : {false, true}) {
        SimStateFs sim;
        put_files(sim, c.left);
        put_tabs(sim, c.before);
        sim.crash_after(k);
        (void)run_pass(sim, c);
        if (power_loss) {
          sim.power_loss(false);
        } else {
          sim.crash_after(-1);
        }
        settle_tab_file_moves(kRoot, kHome, sim);
        expect_together(sim, c, c.what + (power_loss ? ", power lost" : ", killed") + " after step " +
                                    std::to_string(k));
      }
    }
    // The whole pass: the new names, and nothing for a start to do.
    expect_together(whole, c, c.what + " whole");
    EXPECT_EQ(read_list(whole), after(c)) << c.what;
  }
}

// A list that cannot be written leaves every file where the list on disk
// finds it, and says the moves are still to be made.
TEST(TabFileMoves, AListThatCannotBeWrittenLeavesEveryFileWhereItWas) {
  install_daemon_logger();
  for (const Case& c : kCases) {
    SimStateFs sim;
    put_tabs(sim, c.before);
    ListWrite list;
    list.write = [] { return false; };
    EXPECT_EQ(move_per_tab_files_listed(kRoot, moves_of(c), list, sim).done, ListedMove::kNotMoved) << c.what;
    expect_together(sim, c, c.what);
    EXPECT_EQ(read_list(sim), c.before) << c.what;
  }
}

// However many tabs a pass renames, their folder is synced once and the
// list's once.
TEST(TabFileMoves, APassSyncsEachFolderOnceForAllItsTabs) {
  const auto syncs_for = [](int tabs) {
    Case c{"many", {}, {}};
    for (int i = 0; i < tabs; ++i) {
      c.before["T" + std::to_string(i)] = "n" + std::to_string(i);
      c.renamed["T" + std::to_string(i)] = "m" + std::to_string(i);
    }
    SimStateFs sim;
    put_tabs(sim, c.before);
    EXPECT_EQ(run_pass(sim, c).done, ListedMove::kMoved);
    return sim.dir_syncs();
  };
  EXPECT_EQ(syncs_for(40), syncs_for(1));
}

// A record that names anything but a tab's files moves nothing.
TEST(TabFileMoves, ARecordNamingOtherFilesMovesNothing) {
  install_daemon_logger();
  SimStateFs sim;
  const std::string list = "{A=a}";
  sim.put_durable(tabs_json_path(kHome).string(), list);
  sim.put_durable((per_tab_state_dir(kRoot) / "relay.token.moving").string(), "secret");
  sim.put_durable((per_tab_state_dir(kRoot) / kTabFileMovesName).string(),
                  "quorvane tab file moves\nlist " + crc32_hex(crc32(std::string_view(list))) + " " +
                      std::to_string(list.size()) + "\nmove relay.token ../../etc/x\n");
  settle_tab_file_moves(kRoot, kHome, sim);
  EXPECT_EQ(sim.content((per_tab_state_dir(kRoot) / "relay.token.moving").string()), "secret");
  EXPECT_FALSE(sim.content("/etc/x"));
}

// A pass is durable once its last rename is: a later list write (a new tab)
// that reaches the disk before a power loss finds the files under the names
// it gives them, not put back under the old ones.
TEST(TabFileMoves, APassIsDurableBeforeALaterListWrite) {
  install_daemon_logger();
  for (const Case& c : kCases) {
    SimStateFs sim;
    put_files(sim, c.left);
    put_tabs(sim, c.before);
    ASSERT_EQ(run_pass(sim, c).done, ListedMove::kMoved) << c.what;
    Names later = after(c);
    later["N"] = "new tab";
    ASSERT_FALSE(try_save_tabs_json(kHome, list_text(later), sim)) << c.what;
    sim.power_loss(false);
    settle_tab_file_moves(kRoot, kHome, sim);
    ASSERT_EQ(read_list(sim), later) << c.what;
    for (const auto& [id, name] : after(c)) {
      for (const Owned& o : kOwned) EXPECT_EQ(sim.content(path_of(o, name)), id + " " + o.what) << c.what;
    }
  }
}

// What lies under a tab's set-aside name before its pass: a set-aside file
// a start could not put back holds no move but its own, so it is set apart
// (kept whole, said once) and the pass moves; anything else (a folder) is
// never replaced, and holds that tab's move alone, with the cause, while
// nothing of the pass moves or is listed.
TEST(TabFileMoves, WhatLiesUnderASetAsideNameHoldsOnlyItsOwnMove) {
  install_daemon_logger();
  const Case c{"swap and one more", {{"A", "a"}, {"B", "b"}, {"C", "c"}}, {{"A", "b"}, {"B", "a"}, {"C", "z"}}};
  const std::string in_the_way = path_of(kOwned[2], "c") + std::string(kMovingSuffix);
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a set-aside file");
    SimStateFs sim;
    put_tabs(sim, c.before);
    if (folder) {
      sim.put_folder(in_the_way);
    } else {
      sim.put_durable(in_the_way, "a copy kept at a start");
    }
    const ListedMoves done = run_pass(sim, c);
    if (folder) {
      EXPECT_EQ(done.done, ListedMove::kNotMoved);
      ASSERT_TRUE(done.held);
      EXPECT_EQ(moves_of(c)[*done.held].from, "c");
      EXPECT_NE(done.cause.find(std::strerror(EEXIST)), std::string::npos) << done.cause;
      EXPECT_TRUE(sim.is_folder(in_the_way));
      EXPECT_EQ(read_list(sim), c.before);
      for (const auto& [id, name] : c.before) {
        for (const Owned& o : kOwned) EXPECT_EQ(sim.content(path_of(o, name)), id + " " + o.what) << name;
      }
      continue;
    }
    EXPECT_EQ(done.done, ListedMove::kMoved);
    EXPECT_FALSE(sim.content(in_the_way));
    EXPECT_EQ(sim.content(in_the_way + std::string(kKeptSuffix)), "a copy kept at a start");
    expect_together(sim, c, "moved");
    EXPECT_EQ(read_list(sim), after(c));
  }
}

// A file that cannot take its new name once the list landed (an I/O error
// on its last rename) is set apart: the pass ends whole, with no record and
// no set-aside file left to block a later move of either name, and says
// which tab's values are not on disk under its name. A later pass over the
// same names moves, and a start finds nothing to settle.
TEST(TabFileMoves, AFileThatCannotTakeItsNewNameIsSetApartAndThePassEnds) {
  install_daemon_logger();
  const fs::path dir = per_tab_state_dir(kRoot);
  const Case first{"a to b", {{"A", "a"}, {"B", "x"}}, {{"A", "b"}}};
  SimStateFs sim;
  put_tabs(sim, first.before);
  const std::string stuck = path_of(kOwned[0], "b");
  sim.fail_renames_to.insert(stuck);
  const ListedMoves done = run_pass(sim, first);
  sim.fail_renames_to.clear();
  EXPECT_EQ(done.done, ListedMove::kMoved);
  EXPECT_EQ(done.not_arrived, std::vector<std::size_t>{0});
  EXPECT_EQ(read_list(sim), after(first));
  EXPECT_FALSE(sim.content(stuck));
  EXPECT_EQ(sim.content(path_of(kOwned[0], "a") + std::string(kMovingSuffix) + std::string(kKeptSuffix)), "A text");
  for (const std::string& name : sim.names()) {
    EXPECT_FALSE(name.ends_with(kMovingSuffix)) << name;
    EXPECT_NE(fs::path(name).filename().string(), kTabFileMovesName);
  }
  // B takes the name A left, then leaves it again: each pass moves.
  put_files(sim, {{"A", "b"}});  // A's saves under its new name
  const Case second{"x to a", {{"A", "b"}, {"B", "x"}}, {{"B", "a"}}};
  ASSERT_EQ(run_pass(sim, second).done, ListedMove::kMoved);
  const Case third{"a to y", {{"A", "b"}, {"B", "a"}}, {{"B", "y"}}};
  ASSERT_EQ(run_pass(sim, third).done, ListedMove::kMoved);
  settle_tab_file_moves(kRoot, kHome, sim);
  expect_together(sim, third, "after the later passes");
  EXPECT_EQ(read_list(sim), after(third));
}

// A stop after the list naming a renamed tab's new name landed, before its
// files took it; at the next start the renames onto its text and its copy
// fail. Those files never go back under the old name, which no listed tab
// holds and a new tab clears: they are set apart, stand in for the names
// the list gives them, and the tab reads them there, also once a new tab
// took the old name.
TEST(TabFileMoves, AFileASettleCannotBringToItsListedNameStandsInForIt) {
  install_daemon_logger();
  const Case c{"Terminal 1 to z", {{"A", "Terminal 1"}, {"T", "Terminal"}}, {{"A", "z"}}};
  const fs::path record = per_tab_state_dir(kRoot) / kTabFileMovesName;
  SimStateFs whole;
  put_tabs(whole, c.before);
  ASSERT_EQ(run_pass(whole, c).done, ListedMove::kMoved);
  // The first step after which the list names z while every file is aside.
  int cut = -1;
  for (int k = 0; k <= whole.ops() && cut < 0; ++k) {
    SimStateFs sim;
    put_tabs(sim, c.before);
    sim.crash_after(k);
    (void)run_pass(sim, c);
    if (read_list(sim) == after(c) && sim.content(record.string())) cut = k;
  }
  ASSERT_GE(cut, 0);
  SimStateFs sim;
  put_tabs(sim, c.before);
  sim.crash_after(cut);
  (void)run_pass(sim, c);
  sim.crash_after(-1);
  // The text and its copy cannot take their names.
  const auto stuck = [](const Owned& o) { return &o == &kOwned[0] || &o == &kOwned[1]; };
  for (const Owned& o : kOwned) {
    if (stuck(o)) sim.fail_renames_to.insert(path_of(o, "z"));
  }
  const PerTabStandIns stand_ins = settle_tab_file_moves(kRoot, kHome, sim);
  sim.fail_renames_to.clear();
  // A new tab takes the name A's files left.
  clear_left_files(kRoot, {"Terminal 1"}, sim);
  EXPECT_EQ(read_list(sim), after(c));
  EXPECT_EQ(stand_ins.size(), 2u);
  for (const Owned& o : kOwned) {
    const fs::path own = path_of(o, "z");
    std::optional<std::string> read;
    EXPECT_TRUE(load_per_tab_state(
        own,
        [&](const std::string& text) {
          read = text;
          return true;
        },
        sim, stand_ins))
        << own;
    if (o.copy.empty()) {
      EXPECT_EQ(read, "A " + o.what) << own;
    }
    const auto it = stand_ins.find(own.filename().string());
    if (stuck(o)) {
      ASSERT_NE(it, stand_ins.end()) << own;
      EXPECT_EQ(sim.content(it->second.string()), "A " + o.what) << own;
      EXPECT_TRUE(it->second.string().ends_with(kKeptSuffix)) << it->second;
    } else {
      EXPECT_EQ(it, stand_ins.end()) << own;
      EXPECT_EQ(sim.content(own.string()), "A " + o.what) << own;
    }
  }
  for (const Owned& o : kOwned) EXPECT_EQ(sim.content(path_of(o, "Terminal")), "T " + o.what);
  EXPECT_FALSE(sim.content(record.string()));
}

// A name a renamed tab takes, where a tab no longer listed left a folder in
// place of its text: the folder is set apart, the tab's own text takes the
// name, and what the tab saves there later is its newest save, which no
// start removes.
TEST(TabFileMoves, AFolderLeftUnderANewNameIsSetApart) {
  install_daemon_logger();
  const Case c{"onto a closed tab's name", {{"A", "a"}}, {{"A", "c"}}};
  const std::string folder = path_of(kOwned[0], "c");
  SimStateFs sim;
  put_tabs(sim, c.before);
  sim.put_folder(folder);
  ASSERT_EQ(run_pass(sim, c).done, ListedMove::kMoved);
  EXPECT_TRUE(sim.is_folder(folder + std::string(kKeptSuffix)));
  expect_together(sim, c, "moved");
  write_json_atomic(per_tab_state_dir(kRoot), folder, "A newest text", sim);
  settle_tab_file_moves(kRoot, kHome, sim);
  EXPECT_EQ(sim.content(folder), "A newest text");
}

// A tab with no file of its own (new, or never saved) that takes a name a
// closed tab's files are under takes none of them: they go once the list
// naming the tab has landed, whenever the pass is cut short.
TEST(TabFileMoves, ATabWithNoFilesTakesAClosedTabsNameWithoutItsFiles) {
  install_daemon_logger();
  const Case c{"no files onto a closed tab's name", {{"A", "a"}}, {{"A", "c"}}, {{"C", "c"}}};
  const auto pass = [&](SimStateFs& sim) {
    put_files(sim, c.left);
    sim.put_durable(tabs_json_path(kHome).string(), list_text(c.before));
    return run_pass(sim, c);
  };
  SimStateFs whole;
  ASSERT_EQ(pass(whole).done, ListedMove::kMoved);
  const int steps = whole.ops();
  for (int k = 0; k <= steps; ++k) {
    SimStateFs sim;
    sim.crash_after(k);
    (void)pass(sim);
    sim.crash_after(-1);
    settle_tab_file_moves(kRoot, kHome, sim);
    const std::optional<Names> listed = read_list(sim);
    ASSERT_TRUE(listed) << k;
    if (*listed != after(c)) continue;
    for (const Owned& o : kOwned) EXPECT_FALSE(sim.content(path_of(o, "c"))) << "after step " << k;
  }
  EXPECT_EQ(read_list(whole), after(c));
  for (const Owned& o : kOwned) EXPECT_FALSE(whole.content(path_of(o, "c")));
}

// Before a new tab's first save: every file and copy a closed tab left
// under its name goes (a folder is set apart); no other name's file is
// touched, and the folder is synced once.
TEST(TabFileMoves, ClearingANewTabsNameLeavesNothingOfAClosedTab) {
  install_daemon_logger();
  SimStateFs sim;
  put_files(sim, {{"C", "Terminal 2"}, {"D", "Terminal 3"}, {"E", "other"}});
  const std::string folder = path_of(kOwned[3], "Terminal 3");
  sim.put_folder(folder);
  const int syncs = sim.dir_syncs();
  clear_left_files(kRoot, {"Terminal 2", "Terminal 3"}, sim);
  for (const char* name : {"Terminal 2", "Terminal 3"}) {
    for (const Owned& o : kOwned) EXPECT_FALSE(sim.content(path_of(o, name))) << path_of(o, name);
  }
  EXPECT_TRUE(sim.is_folder(folder + std::string(kKeptSuffix)));
  for (const Owned& o : kOwned) EXPECT_EQ(sim.content(path_of(o, "other")), "E " + o.what);
  EXPECT_EQ(sim.dir_syncs(), syncs + 1);
}

// A start that finishes or undoes a record's moves never puts a set-aside
// file over a name that holds one, whatever the record says (a forged one
// whose list matches among them). Undone, the file goes back under its old
// name when that is free and is set apart otherwise; finished, it is set
// apart (the old name is no listed tab's) and stands in for its new name.
TEST(TabFileMoves, ASettleNeverReplacesANameThatHoldsAFile) {
  install_daemon_logger();
  struct SettleCase {
    std::string what;
    bool listed;     // the list on disk is the one the record names
    bool old_taken;  // the old name holds a file too
  };
  const std::vector<SettleCase> cases = {
      {"finished, old name free", true, false},
      {"finished, old name taken", true, true},
      {"undone, old name taken", false, true},
  };
  const std::string from = per_tab_state_path(kRoot, PerTabKind::Output, "a").filename().string();
  const std::string to = per_tab_state_path(kRoot, PerTabKind::Output, "b").filename().string();
  const fs::path dir = per_tab_state_dir(kRoot);
  for (const SettleCase& c : cases) {
    SimStateFs sim;
    const std::string list = "{B=b}";
    sim.put_durable(tabs_json_path(kHome).string(), list);
    sim.put_durable((dir / to).string(), "B's text");
    sim.put_durable((dir / (from + std::string(kMovingSuffix))).string(), "A's text");
    if (c.old_taken) sim.put_durable((dir / from).string(), "another text");
    const std::string crc = crc32_hex(crc32(std::string_view(c.listed ? list : std::string("{A=b}"))));
    sim.put_durable((dir / kTabFileMovesName).string(), "quorvane tab file moves\nlist " + crc + " " +
                                                            std::to_string(list.size()) + "\nmove " + from + " " +
                                                            to + "\n");
    const PerTabStandIns stand_ins = settle_tab_file_moves(kRoot, kHome, sim);
    EXPECT_EQ(sim.content((dir / to).string()), "B's text") << c.what;
    if (c.listed) {
      EXPECT_EQ(stand_ins.size(), 1u) << c.what;
      EXPECT_EQ(stand_ins.contains(to) ? sim.content(stand_ins.at(to).string()) : std::nullopt, "A's text")
          << c.what;
    } else {
      EXPECT_TRUE(stand_ins.empty()) << c.what;
    }
    if (c.old_taken) {
      EXPECT_EQ(sim.content((dir / from).string()), "another text") << c.what;
      EXPECT_FALSE(sim.content((dir / (from + std::string(kMovingSuffix))).string())) << c.what;
      EXPECT_EQ(sim.content((dir / (from + std::string(kMovingSuffix) + std::string(kKeptSuffix))).string()),
                "A's text")
          << c.what;
    } else {
      EXPECT_EQ(sim.content((dir / from).string()), c.listed ? std::nullopt : std::optional<std::string>("A's text"))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvane::lib
