/*
 * Checks the state-file layer: how tab names become file keys and paths, atomic writes that keep
 * up to three backups, loaders that fall back through those backups, and the renaming of per-tab
 * files. Most tests run against SimStateFs, whose operation budget and power loss let a test stop
 * a write at any step and see what survives. The others use a TempDir on the real file system,
 * with the umask set where modes are checked. Tests of log lines install the daemon logger and
 * read the newest entries of its ring. Crash tests first count the steps of one clean write, then
 * replay it with a crash at each count.
 */
#include "lib/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <set>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib_test_support.h"
#include "sim_state_fs.h"

namespace quorvane::lib {
namespace {

using testing::ScopedEnv;
using testing::SimStateFs;
using testing::TempDir;
namespace fs = std::filesystem;

// Keeps only the permission bits, since 07777 drops the file-type bits. It returns 0 when stat
// fails, so a missing file fails a 0600 check instead of stopping the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Accepts texts that look like a whole document of ours: "{...}".
StateAccept keep_into(std::optional<std::string>& out) {
  // The accepter holds `out` by reference, so it must not outlive the optional it fills. It
  // rejects without touching `out`, so `out` only ever holds a text that was accepted.
  return [&out](const std::string& text) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    out = text;
    return true;
  };
}

// The expected keys show the rule: each unsafe character becomes '_' (the two-byte é gives one
// '_'), a '_' is put in front of an empty name or one starting with '.', and then come '-' and
// eight hex digits.
TEST(SanitizeFileKey, Examples) {
  struct Case {
    std::string name, key;
  };
  const Case cases[] = {
      {"main", "main-bf28cd64"},
      {"abc", "abc-352441c2"},
      {"", "_-00000000"},
      {".hidden", "_.hidden-3b71d5a1"},
      {"../x y", "_.._x_y-ec7b3f3a"},
      {"h\xC3\xA9llo", "h_llo-9e3b8236"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_key(c.name), c.key) << c.name;

  // A 120-character name is cut to 100 characters before the suffix, so the key is 100 + 1 ('-') +
  // 8 hex digits = 109 characters.
  const std::string long_name(120, 'a');
  const std::string key = sanitize_file_key(long_name);
  ASSERT_EQ(key.size(), 109u);
  EXPECT_EQ(key.substr(0, 101), std::string(100, 'a') + "-");
  EXPECT_EQ(key.substr(101).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Every per-tab file lies under <root>/quorvane as <kind>_tab-<key>.json. The same tab name gives
// the same key for every kind, as "abc" shows for output, tokens and power.
TEST(StatePaths, PerTabFileNames) {
  EXPECT_EQ(uptime_state_path("/s", "main"), fs::path("/s/quorvane/uptime_tab-main-bf28cd64.json"));
  EXPECT_EQ(output_state_path("/s", "abc"), fs::path("/s/quorvane/output_tab-abc-352441c2.json"));
  EXPECT_EQ(tokens_state_path("/s", "abc"), fs::path("/s/quorvane/tokens_tab-abc-352441c2.json"));
  EXPECT_EQ(power_state_path("/s", "abc"), fs::path("/s/quorvane/power_tab-abc-352441c2.json"));
  EXPECT_EQ(tabs_json_path("/home/u/.local"), fs::path("/home/u/.local/quorvane/tabs.json"));
}

TEST(WriteJsonAtomic, FourWritesLeaveThreeBackupsNewestFirst) {
  TempDir tmp;
  // With umask 0, the final 0600 check shows the mode the writer sets itself, not one cut down by
  // the process umask.
  const mode_t old = ::umask(0);
  const fs::path dir = tmp.path() / "quorvane";
  const fs::path target = dir / "tabs.json";
  // Each write shifts the old versions one place (target to .bak, .bak to .bak.1, .bak.1 to
  // .bak.2). After four writes {1} sits in .bak.2 and no older copy is kept.
  for (int i = 1; i <= 4; ++i) {
    write_json_atomic(dir, target, "{" + std::to_string(i) + "}");
    if (i == 1) {
      // The first write had no earlier target, so no backup exists yet.
      EXPECT_FALSE(fs::exists(with_suffix(target, ".bak")));
    }
    if (i == 2) {
      EXPECT_EQ(read_whole_file(with_suffix(target, ".bak")), "{1}");
    }
  }
  ::umask(old);
  EXPECT_EQ(read_whole_file(target), "{4}");
  EXPECT_EQ(read_whole_file(with_suffix(target, ".bak")), "{3}");
  EXPECT_EQ(read_whole_file(with_suffix(target, ".bak.1")), "{2}");
  EXPECT_EQ(read_whole_file(with_suffix(target, ".bak.2")), "{1}");
  // A write that succeeds leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(with_suffix(target, ".tmp")));
  for (const char* s : {"", ".bak", ".bak.1", ".bak.2"}) EXPECT_EQ(mode_of(with_suffix(target, s)), 0600u) << s;
}

TEST(WriteJsonAtomic, CreatesDirectoryUnderUmask) {
  TempDir tmp;
  // Umask 022 shapes the folder the write creates (0777 & ~022 = 0755), yet the state file itself
  // still ends up 0600.
  const mode_t old = ::umask(022);
  const fs::path dir = tmp.path() / "a" / "quorvane";
  write_per_tab_state(tmp.path() / "a", PerTabKind::Uptime, "main", "42.0");
  ::umask(old);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(read_whole_file(uptime_state_path(tmp.path() / "a", "main")), "42.0");
  EXPECT_EQ(mode_of(uptime_state_path(tmp.path() / "a", "main")), 0600u);
}

TEST(WriteJsonAtomic, UncreatableDirectoryLeavesNothing) {
  TempDir tmp;
  // A regular file stands where a folder should be made, so creating the folder fails. The test
  // expects no folder and no exception.
  std::ofstream(tmp.path() / "file") << "x";
  const fs::path dir = tmp.path() / "file" / "quorvane";
  write_json_atomic(dir, dir / "tabs.json", "{}");
  EXPECT_FALSE(fs::exists(dir));
}

// A path with an embedded NUL must not be cut at the NUL and written as "tabs"; the folder has to
// stay empty.
TEST(WriteJsonAtomic, NulInPathWritesNothing) {
  TempDir tmp;
  std::string name = "tabs";
  name += '\0';
  name += ".json";
  write_json_atomic(tmp.path(), tmp.path() / name, "{}");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WriteJsonAtomic, FailedWriteOrSyncKeepsTargetAndCopies) {
  for (int fault = 0; fault < 2; ++fault) {
    SimStateFs sim;
    sim.put_durable("/d/t.json", "{old}");
    sim.put_durable("/d/t.json.bak", "{older}");
    (fault == 0 ? sim.fail_writes : sim.fail_sync) = true;
    write_json_atomic("/d", "/d/t.json", "{new}", sim);
    EXPECT_EQ(sim.content("/d/t.json"), "{old}");
    EXPECT_EQ(sim.content("/d/t.json.bak"), "{older}");
    EXPECT_FALSE(sim.content("/d/t.json.tmp").has_value()) << "temporary file removed";
  }
}

TEST(WriteJsonAtomic, FailedWriteIsLoggedOnceWithItsCause) {
  install_daemon_logger();
  TempDir tmp;
  // The same ENOTDIR setup as the uncreatable-folder test. It yields exactly one ERROR entry,
  // naming the target, the failed step and strerror.
  std::ofstream(tmp.path() / "file") << "x";
  const fs::path dir = tmp.path() / "file" / "quorvane";
  write_json_atomic(dir, dir / "tabs.json", "{}");
  const auto tail = log_ring_tail(1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].level, "ERROR");
  EXPECT_EQ(tail[0].msg, "state file " + (dir / "tabs.json").string() + " was not written (open failed): " +
                             std::strerror(ENOTDIR));
}

TEST(WriteJsonAtomic, PartialWritesAreRepeated) {
  SimStateFs sim;
  // With short writes each call takes half of what it is given (when it gets more than one byte).
  // The 12 bytes then land as 6, 3, 1, 1 and 1, and the writer must keep calling until all are
  // written.
  sim.short_writes = true;
  write_json_atomic("/d", "/d/t.json", "{0123456789}", sim);
  EXPECT_EQ(sim.content("/d/t.json"), "{0123456789}");
  // The mode is 0600 in the simulation too, where no umask applies.
  EXPECT_EQ(sim.mode("/d/t.json"), 0600u);
}

// Content made piece by piece lands whole and in order, through partial
// writes too; a write that fails stops the maker and keeps the target and
// its copy; a maker that throws leaves no temporary file behind.
TEST(WriteJsonAtomic, ContentInPieces) {
  SimStateFs sim;
  sim.short_writes = true;
  sim.put_durable("/d/t.json", "{old}");
  write_json_atomic_pieces("/d", "/d/t.json", [](const StatePut& put) {
    EXPECT_TRUE(put("{01"));
    // An empty piece must still report success and add nothing.
    EXPECT_TRUE(put(""));
    EXPECT_TRUE(put("2345}"));
  }, sim);
  EXPECT_EQ(sim.content("/d/t.json"), "{012345}");
  EXPECT_EQ(sim.content("/d/t.json.bak"), "{old}");

  int pieces = 0;
  write_json_atomic_pieces("/d", "/d/t.json", [&](const StatePut& put) {
    for (const char* piece : {"{ab", "cd", "ef}"}) {
      if (!put(piece)) return;
      ++pieces;
      // Writes start failing after the first piece, so the second put returns false and the maker
      // returns. The counter only counts pieces that were accepted.
      sim.fail_writes = true;
    }
  }, sim);
  EXPECT_EQ(pieces, 1);
  // The failed write left both the target and its backup as they were: no rotation took effect.
  EXPECT_EQ(sim.content("/d/t.json"), "{012345}");
  EXPECT_EQ(sim.content("/d/t.json.bak"), "{old}");
  EXPECT_FALSE(sim.content("/d/t.json.tmp").has_value());

  sim.fail_writes = false;
  // The exception passes out of write_json_atomic_pieces unchanged, and the temporary file is
  // removed on the way out.
  EXPECT_THROW(write_json_atomic_pieces("/d", "/d/t.json", [](const StatePut& put) {
    (void)put("{x");
    throw std::bad_alloc();
  }, sim), std::bad_alloc);
  EXPECT_EQ(sim.content("/d/t.json"), "{012345}");
  EXPECT_FALSE(sim.content("/d/t.json.tmp").has_value());
}

// A crash at every step of a write, with the names either lost or kept by
// the power loss: the reader always finds the new content or the previous
// one, whole.
TEST(WriteJsonAtomicCrash, ReaderGetsNewestCompleteVersionOrBackup) {
  // Count the steps of one uninterrupted write first.
  int total_ops = 0;
  {
    SimStateFs sim;
    sim.put_durable("/d/t.json", "{v3}");
    write_json_atomic("/d", "/d/t.json", "{v4}", sim);
    total_ops = sim.ops();
  }
  // This bound only makes sure the crash loop below walks a sequence of more than a few steps.
  // crash_at runs from 0 (nothing happens) up to total_ops (the write finishes).
  ASSERT_GT(total_ops, 8);
  for (int crash_at = 0; crash_at <= total_ops; ++crash_at) {
    for (bool keep_names : {false, true}) {
      SimStateFs sim;
      sim.put_durable("/d/t.json", "{v3}");
      sim.put_durable("/d/t.json.bak", "{v2}");
      sim.put_durable("/d/t.json.bak.1", "{v1}");
      // The first crash_at mutating calls go through and every later one fails without effect.
      // power_loss then drops data that was not synced, and also unsynced names unless keep_names
      // is set.
      sim.crash_after(crash_at);
      write_json_atomic("/d", "/d/t.json", "{v4}", sim);
      sim.power_loss(keep_names);

      std::optional<std::string> got;
      ASSERT_TRUE(load_state_with_backups("/d/t.json", keep_into(got), sim)) << crash_at << " " << keep_names;
      // Whatever the crash point, the loader finds v4 or v3 whole, never a partial file and never
      // the older v2.
      EXPECT_TRUE(got == "{v4}" || got == "{v3}") << crash_at << " " << keep_names << ": " << got.value_or("-");
      if (crash_at == total_ops) {
        // At crash_at == total_ops every step, the folder sync included, has run, so power loss
        // cannot take v4 away.
        EXPECT_EQ(got, "{v4}");
      }

      // The next write after the crash completes normally.
      write_json_atomic("/d", "/d/t.json", "{v5}", sim);
      got.reset();
      ASSERT_TRUE(load_state_with_backups("/d/t.json", keep_into(got), sim));
      EXPECT_EQ(got, "{v5}");
    }
  }
}

// A stop at any step of a write with backups never leaves the file's own
// name missing: it holds the previous version or the new one, whole, so a
// start (which removes temporaries) finds the newest that was complete.
TEST(WriteJsonAtomicCrash, TheFilesOwnNameAlwaysHoldsAWholeVersion) {
  int total_ops = 0;
  {
    SimStateFs sim;
    sim.put_durable("/d/t.json", "{v3}");
    write_json_atomic("/d", "/d/t.json", "{v4}", sim);
    total_ops = sim.ops();
  }
  for (int crash_at = 0; crash_at <= total_ops; ++crash_at) {
    for (bool keep_names : {false, true}) {
      SimStateFs sim;
      sim.put_durable("/d/t.json", "{v3}");
      sim.put_durable("/d/t.json.bak", "{v2}");
      sim.crash_after(crash_at);
      write_json_atomic("/d", "/d/t.json", "{v4}", sim);
      sim.power_loss(keep_names);
      // This reads the file's own name directly rather than through the loader, so a fallback
      // cannot hide a missing or broken target.
      const std::optional<std::string> own = sim.content("/d/t.json");
      EXPECT_TRUE(own == "{v4}" || own == "{v3}") << crash_at << " " << keep_names << ": " << own.value_or("-");
      // The previous version is a backup once the new one has the name.
      if (own == "{v4}") {
        EXPECT_EQ(sim.content("/d/t.json.bak"), "{v3}") << crash_at << " " << keep_names;
      }
    }
  }
}

TEST(WriteJsonAtomicCrash, TruncatedTargetFallsBackToBackup) {
  SimStateFs sim;
  for (const char* v : {"{v1}", "{v2}"}) write_json_atomic("/d", "/d/t.json", v, sim);
  // Two writes leave {v2} in the target and {v1} in .bak. Cutting the target to "{v" makes
  // keep_into reject it, since it lacks the closing brace, so the loader falls back to .bak.
  sim.truncate("/d/t.json", 2);
  std::optional<std::string> got;
  ASSERT_TRUE(load_state_with_backups("/d/t.json", keep_into(got), sim));
  EXPECT_EQ(got, "{v1}");
}

TEST(WriteFileReplacing, NoBackupsAndOldContentUntilDurable) {
  SimStateFs sim;
  sim.put_durable("/d/relay.token", "old");
  sim.crash_after(5);  // temporary written and synced, not renamed
  write_file_replacing("/d", "/d/relay.token", "new", sim);
  sim.power_loss(false);
  EXPECT_EQ(sim.content("/d/relay.token"), "old");
  // After the crash the next call returns true. Unlike write_json_atomic, it leaves no .bak copy.
  EXPECT_TRUE(write_file_replacing("/d", "/d/relay.token", "new", sim));
  EXPECT_EQ(sim.content("/d/relay.token"), "new");
  EXPECT_FALSE(sim.content("/d/relay.token.bak").has_value());
}

class StateReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The warnings of the tab-list reader land in the log ring.
    env_.set("QUORVANE_LOG", "off");
    // XDG_STATE_HOME points at the temporary folder, so readers that find their own paths stay
    // inside it.
    env_.set("XDG_STATE_HOME", tmp_.path().string());
    install_daemon_logger();
  }
  // Gives tabs.json in the temporary folder with the suffix added, e.g. ".bak" gives
  // tabs.json.bak.
  fs::path path(const char* suffix = "") const { return with_suffix(tmp_.path() / "tabs.json", suffix); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string last_log() {
    auto tail = log_ring_tail(1);
    return tail.empty() ? std::string() : tail[0].msg;
  }
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(StateReaders, SixteenMebibyteCap) {
  {
    std::ofstream f(path(), std::ios::binary);
    // Two braces plus kStateFileCap - 2 spaces make exactly the cap, and that still loads.
    f << '{' << std::string(kStateFileCap - 2, ' ') << '}';
  }
  std::optional<std::string> got;
  ASSERT_TRUE(load_state_with_backups(path(), keep_into(got), real_state_fs()));
  EXPECT_EQ(got->size(), kStateFileCap);

  {
    std::ofstream f(path(), std::ios::binary);
    // One more space makes the file cap + 1 bytes. It is refused with a WARN, and the loader takes
    // .bak.
    f << '{' << std::string(kStateFileCap - 1, ' ') << '}';
  }
  write(path(".bak"), "{backup}");
  got.reset();
  ASSERT_TRUE(load_state_with_backups(path(), keep_into(got), real_state_fs()));
  EXPECT_EQ(got, "{backup}");
  // The two newest log entries come in this order: the refusal, then the notice of loading from
  // the backup.
  const auto tail = log_ring_tail(2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].level, "WARN");
  EXPECT_EQ(tail[0].target, "quorvane");
  EXPECT_EQ(tail[0].msg, "state file " + path().string() + " is 16777217 bytes (> 16777216 cap) \xE2\x80\x94 refusing to load");
  EXPECT_EQ(tail[1].msg, "loaded state from backup " + path(".bak").string());
}

TEST_F(StateReaders, MissingMainLoadsBackupWithWarning) {
  write(path(".bak"), "{b}");
  std::optional<std::string> got;
  ASSERT_TRUE(load_state_with_backups(path(), keep_into(got), real_state_fs()));
  EXPECT_EQ(got, "{b}");
  EXPECT_EQ(last_log(), "loaded state from backup " + path(".bak").string());
}

TEST_F(StateReaders, MalformedMainAndMissingBakLoadsBak1) {
  write(path(), "{broken");
  // The main file is malformed and .bak is missing, so the loader takes .bak.1 and never reaches
  // .bak.2.
  write(path(".bak.1"), "{b1}");
  write(path(".bak.2"), "{b2}");
  std::optional<std::string> got;
  ASSERT_TRUE(load_state_with_backups(path(), keep_into(got), real_state_fs()));
  EXPECT_EQ(got, "{b1}");
  EXPECT_EQ(last_log(), "loaded state from backup " + path(".bak.1").string());
}

TEST_F(StateReaders, NothingReadableGivesNothing) {
  write(path(), "\xFF{}");  // not UTF-8
  std::optional<std::string> got;
  EXPECT_FALSE(load_state_with_backups(path(), keep_into(got), real_state_fs()));
  // read_state_file also gives nothing, both for this file and for the .bak that does not exist.
  EXPECT_FALSE(read_state_file(path()).has_value());
  EXPECT_FALSE(read_state_file(path(".bak")).has_value());
}

TEST_F(StateReaders, PerTabFallsBackToBakOnly) {
  const fs::path p = uptime_state_path(tmp_.path(), "main");
  fs::create_directories(p.parent_path());
  // Builds accepters that refuse "null" and any text containing 'x'.
  const auto number = [](std::optional<std::string>& out) {
    return [&out](const std::string& text) {
      if (text == "null" || text.find('x') != std::string::npos) return false;
      out = text;
      return true;
    };
  };
  write(p, "null");
  write(with_suffix(p, ".bak"), "42");
  std::optional<std::string> got;
  ASSERT_TRUE(load_per_tab_state(p, number(got)));
  EXPECT_EQ(got, "42");

  write(with_suffix(p, ".bak"), "42 x");
  write(with_suffix(p, ".bak.1"), "7");
  got.reset();
  // Per-tab loading tries only .bak after the main file. With main "null" and .bak "42 x" both
  // refused, the valid .bak.1 "7" is not taken.
  EXPECT_FALSE(load_per_tab_state(p, number(got)));
}

// The temporary of every per-tab file a write makes is known by its name,
// whatever the tab's name, and near names are not taken for one.
TEST(PerTabTempName, EveryWritersTemporaryAndNothingNearIt) {
  const fs::path root = "/state";
  for (const PerTabKind kind : {PerTabKind::Output, PerTabKind::Tokens, PerTabKind::Uptime, PerTabKind::Power}) {
    // The names cover plain, empty, dot-leading, slash-and-space, non-ASCII and 300 characters
    // (longer than the 100-character cut in the key).
    for (const std::string& name : std::vector<std::string>{"Terminal", "", ".hidden", "a/b c", "\xe6\x96\x87 text", std::string(300, 'x')}) {
      const std::string temp = with_suffix(per_tab_state_path(root, kind, name), kTmpSuffix).filename().string();
      EXPECT_TRUE(is_per_tab_temp_name(temp)) << temp;
    }
  }
  // Here `key` is the whole file name. The near names below add or rearrange suffixes, change the
  // prefix, have no eight-hex ending, use a non-hex digit or '+', or leave the name part empty,
  // which sanitize never produces.
  const std::string key = per_tab_state_path(root, PerTabKind::Output, "x").filename().string();  // output_tab-<key>.json
  for (const std::string& other : std::vector<std::string>{
           key, key + ".tmp.keep", key + ".bak.tmp", "other" + key.substr(6) + ".tmp", "output_tab-no-key.json.tmp",
        "output_tab-x-0123456Z.json.tmp", "output_tab-x+y-01234567.json.tmp", "output_tab--01234567.json.tmp"}) {
    EXPECT_FALSE(is_per_tab_temp_name(other)) << other;
  }
}

// Two tabs swapping names, the move cut short by a kill at each step: what
// was set aside is known as set aside (never as a temporary to remove), and
// no tab's own file is.
TEST(PerTabTempName, WhatASwapCutShortSetAside) {
  const fs::path root = "/state";
  // Allowing 1 to 4 steps stops the swap early, and each stop leaves at least one ".moving" name.
  // Exactly those names must count as set aside, and none may count as a temporary.
  for (int allowed = 1; allowed <= 4; ++allowed) {
    testing::SimStateFs sim;
    for (const char* name : {"a", "b"}) {
      sim.put_durable(output_state_path(root, name).string(), name);
      sim.put_durable(with_suffix(output_state_path(root, name), kBakSuffix).string(), name);
    }
    sim.crash_after(allowed);
    move_per_tab_files(root, {PerTabMove{"a", "b"}, PerTabMove{"b", "a"}}, sim);
    bool aside = false;
    for (const std::string& path : sim.names()) {
      const std::string name = fs::path(path).filename().string();
      const bool moving = name.ends_with(".moving");
      aside = aside || moving;
      EXPECT_EQ(is_set_aside_per_tab_name(name), moving) << name << " after " << allowed;
      EXPECT_FALSE(is_per_tab_temp_name(name)) << name << " after " << allowed;
    }
    EXPECT_TRUE(aside) << allowed;
  }
}

TEST(MovePerTabFiles, MovesEveryFileIncludingTokens) {
  TempDir tmp;
  const fs::path root = tmp.path();
  for (PerTabKind kind : {PerTabKind::Output, PerTabKind::Tokens, PerTabKind::Uptime, PerTabKind::Power}) {
    // Two writes per kind give each file a .bak, so the move has to carry both the file and its
    // backup, for every kind.
    write_per_tab_state(root, kind, "Terminal 1", "1");
    write_per_tab_state(root, kind, "Terminal 1", "2");
  }
  move_per_tab_files(root, "Terminal 1", "build");
  for (PerTabKind kind : {PerTabKind::Output, PerTabKind::Tokens, PerTabKind::Uptime, PerTabKind::Power}) {
    const fs::path from = per_tab_state_path(root, kind, "Terminal 1");
    const fs::path to = per_tab_state_path(root, kind, "build");
    EXPECT_FALSE(fs::exists(from)) << from;
    EXPECT_FALSE(fs::exists(with_suffix(from, ".bak"))) << from;
    EXPECT_EQ(read_whole_file(to), "2") << to;
    EXPECT_EQ(read_whole_file(with_suffix(to, ".bak")), "1") << to;
  }
  // Same key: nothing moves.
  move_per_tab_files(root, "build", "build");
  EXPECT_TRUE(fs::exists(output_state_path(root, "build")));
}

// A file that cannot be moved is said, with where it stays.
TEST(MovePerTabFiles, AFailedMoveIsLogged) {
  install_daemon_logger();
  TempDir tmp;
  const fs::path root = tmp.path();
  // A folder sitting at the target's name blocks the rename. Only the message's start ("state file
  // <from> was not moved to <to>") is checked, through rfind at position 0.
  fs::create_directories(output_state_path(root, "b") / "in the way");
  std::ofstream(output_state_path(root, "a")) << "a";
  move_per_tab_files(root, {PerTabMove{"a", "b"}});
  const auto tail = log_ring_tail(1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].level, "ERROR");
  EXPECT_EQ(tail[0].msg.rfind("state file " + output_state_path(root, "a").string() + " was not moved to " +
                                  output_state_path(root, "b").string(),
                              0),
            0u)
      << tail[0].msg;
}

// Many tabs renamed in one pass: each one's files reach its name, and they
// are all durable under their new names after one sync of the folder.
TEST(MovePerTabFiles, ManyTabsMoveWithOneSyncOfTheFolder) {
  testing::SimStateFs sim;
  const fs::path root = "/state";
  // The list includes a move of "same" onto itself. power_loss(false) below undoes every name
  // change not covered by the one folder sync.
  const std::vector<PerTabMove> moves = {{"a", "a2"}, {"b", "b2"}, {"c", "c2"}, {"same", "same"}};
  for (const PerTabMove& m : moves) sim.put_durable(output_state_path(root, m.from).string(), m.from);
  move_per_tab_files(root, moves, sim);
  EXPECT_EQ(sim.dir_syncs(), 1);
  sim.power_loss(false);
  for (const PerTabMove& m : moves) {
    EXPECT_EQ(sim.content(output_state_path(root, m.to).string()), m.from) << m.to;
    if (m.from != m.to) {
      EXPECT_FALSE(sim.content(output_state_path(root, m.from).string())) << m.from;
    }
  }
}

// A tab may take the name another tab of the same pass leaves, in any order
// the moves are listed in, or two tabs may swap names: each tab's files end
// under its own new name, none under a passing name.
TEST(MovePerTabFiles, ATabTakingANameAnotherLeavesGetsItsOwnFiles) {
  // The cases are a chain in both listed orders, a swap, and a three-way cycle plus an unrelated
  // move.
  const std::vector<std::vector<PerTabMove>> cases = {
      {{"a", "b"}, {"b", "c"}},
      {{"b", "c"}, {"a", "b"}},
      {{"a", "b"}, {"b", "a"}},
      {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"d", "e"}},
  };
  const fs::path root = "/state";
  for (const std::vector<PerTabMove>& moves : cases) {
    testing::SimStateFs sim;
    for (const PerTabMove& m : moves) {
      sim.put_durable(output_state_path(root, m.from).string(), m.from);
      sim.put_durable(with_suffix(output_state_path(root, m.from), ".bak").string(), m.from + " backup");
    }
    move_per_tab_files(root, moves, sim);
    EXPECT_EQ(sim.dir_syncs(), 1);
    sim.power_loss(false);
    const std::string listed = ::testing::PrintToString(sim.names());
    // The expected set holds exactly each target and its .bak, so a file left under a passing name
    // such as ".moving" appears as an extra.
    std::set<std::string> expected;
    for (const PerTabMove& m : moves) {
      expected.insert(output_state_path(root, m.to).string());
      expected.insert(with_suffix(output_state_path(root, m.to), ".bak").string());
      EXPECT_EQ(sim.content(output_state_path(root, m.to).string()), m.from) << m.to << " in " << listed;
      EXPECT_EQ(sim.content(with_suffix(output_state_path(root, m.to), ".bak").string()), m.from + " backup")
          << m.to << " in " << listed;
    }
    // Nothing is left under a passing name.
    const std::vector<std::string> names = sim.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  }
}

// A save step's per-tab files: each written whole and durable, their names
// durable after one sync of the folder for all of them.
TEST(WritePerTabStates, ManyFilesWithOneSyncOfTheFolder) {
  testing::SimStateFs sim;
  const fs::path root = "/state";
  // Two kinds for tab "a" and one for "b". After the single folder sync and a power loss, every
  // file holds its bytes under its own name.
  const std::vector<PerTabWrite> writes = {
      {PerTabKind::Uptime, "a", "1.5"}, {PerTabKind::Power, "a", "0.2"}, {PerTabKind::Uptime, "b", "3"}};
  write_per_tab_states(root, writes, sim);
  EXPECT_EQ(sim.dir_syncs(), 1);
  sim.power_loss(false);
  for (const PerTabWrite& w : writes) {
    EXPECT_EQ(sim.content(per_tab_state_path(root, w.kind, w.tab_name).string()), w.bytes) << w.tab_name;
  }
}

}  // namespace
}  // namespace quorvane::lib
