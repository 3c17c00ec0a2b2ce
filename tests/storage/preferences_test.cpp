/*
 * Checks how preferences are found, loaded, saved and reloaded. The per-user file sits at
 * config/quorvane/preferences.json and a system-wide file at etc/preferences.json, both under a
 * temporary directory set up by the PreferencesFiles fixture. Loading prefers a readable user file
 * and otherwise falls back to the system file or the default record. Saving always writes the user
 * file and checks its mode, format, leftover files and symlinks, and it refuses to replace a user
 * file that exists but cannot be read. PreferencesWatch reloads only when the file's modification
 * time changes, and each reload updates the shared folder-style table.
 */
#include "storage/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../lib/lib_test_support.h"
#include "storage/folder_styles.h"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission, setuid, setgid and sticky bits, so file-type bits do not spoil
// comparisons with values such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // This is a non-fatal check because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets access and modification time to the same whole second, so a test can repeat an mtime
// exactly.
void set_mtime(const fs::path& p, long sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class PreferencesFiles : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "config"; }
  fs::path user() const { return root() / "quorvane" / "preferences.json"; }
  fs::path system() const { return tmp_.path() / "etc" / "preferences.json"; }
  model::Preferences load() const { return load_preferences(root(), system()); }

  TempDir tmp_;
};

TEST_F(PreferencesFiles, NoFiles) {
  // Even with neither file present, the user path is reported, since that is where a save goes.
  EXPECT_EQ(preferences_path(root(), system()), user());
  EXPECT_EQ(load(), model::Preferences{});
  PreferencesWatch watch;
  // A fresh watch with nothing to read reports no change.
  EXPECT_FALSE(watch.reload_if_changed(root(), system()));
}

TEST_F(PreferencesFiles, SystemFileOnlyThenSaveCreatesUserFile) {
  write_file(system(), R"({"lang":"fr","fleet_sweep_minutes":5})");
  // Only the system file exists, so that is the path reported.
  EXPECT_EQ(preferences_path(root(), system()), system());
  model::Preferences p = load();
  EXPECT_EQ(p.lang, "fr");
  p.claude_only = true;
  ASSERT_TRUE(save_preferences(root(), p).ok());
  EXPECT_EQ(preferences_path(root(), system()), user());
  EXPECT_EQ(load(), p);
  // Saving never touches the system file; only the new user file carries the change.
  EXPECT_EQ(read_file(system()), R"({"lang":"fr","fleet_sweep_minutes":5})");
}

TEST_F(PreferencesFiles, SavedFileIsPrivatePrettyAndAtomic) {
  // A zero umask makes sure the 0600 checked below comes from the save itself, not from the
  // process umask.
  const mode_t old = ::umask(0);
  model::Preferences p;
  p.font_size = 14.0f;
  lib::Status st = save_preferences(root(), p);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // Only fields that differ from the default are written, with two-space indentation and no final
  // line feed.
  EXPECT_EQ(read_file(user()), "{\n  \"font_size\": 14.0\n}");
  EXPECT_EQ(mode_of(user()), 0600u);
  // Only the file itself is left in the directory.
  int entries = 0;
  // No temporary file from the write may remain beside the saved one.
  for (const auto& e : fs::directory_iterator(user().parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "preferences.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(PreferencesFiles, ExistingLooseModeBecomesPrivate) {
  write_file(user(), "{}");
  fs::permissions(user(), fs::perms(0644));
  ASSERT_TRUE(save_preferences(root(), model::Preferences{}).ok());
  EXPECT_EQ(mode_of(user()), 0600u);
  // A default record saves as "{}", so the content is unchanged while the mode is tightened.
  EXPECT_EQ(read_file(user()), "{}");
}

TEST_F(PreferencesFiles, BrokenUserFileFallsBackAndIsNeverOverwritten) {
  // The cases are an unclosed object, a duplicate key with a null, an empty file and a null where
  // a bool belongs. Each falls back to the system file on load, yet the path still names the user
  // file, and saving must fail without touching it.
  for (const char* broken : {"{", R"({"lang":null,"lang":"x"})", "", R"({"claude_only":null})"}) {
    write_file(user(), broken);
    write_file(system(), R"({"theme":"dark"})");
    model::Preferences p = load();
    EXPECT_EQ(p.theme, "dark") << broken;
    EXPECT_EQ(preferences_path(root(), system()), user());
    p.lang = "de";
    lib::Status st = save_preferences(root(), p);
    ASSERT_FALSE(st.ok()) << broken;
    EXPECT_EQ(st.error().message, "refusing to overwrite " + user().string() +
                                      ": the file exists but cannot be read or parsed");
    EXPECT_EQ(read_file(user()), broken);
  }
}

TEST_F(PreferencesFiles, UnreadableUserFileIsNotOverwritten) {
  // Root bypasses permission bits, so the unreadable case cannot happen and is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(user(), R"({"lang":"x"})");
  fs::permissions(user(), fs::perms::none);
  EXPECT_EQ(load(), model::Preferences{});
  EXPECT_FALSE(save_preferences(root(), model::Preferences{}).ok());
  // Read permission is restored only so the untouched content can be checked.
  fs::permissions(user(), fs::perms(0600));
  EXPECT_EQ(read_file(user()), R"({"lang":"x"})");
}

TEST_F(PreferencesFiles, SaveIntoUncreatableRootFails) {
  // A plain file stands where the root directory belongs, so the quorvane directory under it
  // cannot be created.
  write_file(tmp_.path() / "file", "x");
  const fs::path bad_root = tmp_.path() / "file";
  lib::Status st = save_preferences(bad_root, model::Preferences{});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find((bad_root / "quorvane" / "preferences.json").string()),
            std::string::npos);
  EXPECT_EQ(read_file(bad_root), "x");
}

TEST_F(PreferencesFiles, SymlinkIsKeptAndItsTargetReplaced) {
  const fs::path real = tmp_.path() / "dotfiles" / "prefs.json";
  write_file(real, "{}");
  fs::create_directories(user().parent_path());
  fs::create_symlink(real, user());
  model::Preferences p;
  p.lang = "it";
  ASSERT_TRUE(save_preferences(root(), p).ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(user())));
  // The link itself stays, and its target gets the new content and a 0600 mode.
  EXPECT_EQ(read_file(real), "{\n  \"lang\": \"it\"\n}");
  EXPECT_EQ(mode_of(real), 0600u);
}

TEST_F(PreferencesFiles, KeysTheRecordDoesNotNameAreDroppedOnSave) {
  write_file(user(), R"({"window":{"x":1},"lang":"x"})");
  // The unknown "window" key is not carried through load, so the save drops it.
  ASSERT_TRUE(save_preferences(root(), load()).ok());
  EXPECT_EQ(read_file(user()), "{\n  \"lang\": \"x\"\n}");
}

TEST_F(PreferencesFiles, ReloadFollowsModificationTime) {
  write_file(user(), R"({"folder_styles":{"/w":{"badge":"W"}}})");
  set_mtime(user(), 1000);
  // Clears the global table so the first reload's effect can be seen.
  set_folder_styles({});
  PreferencesWatch watch;
  // A fresh watch has seen no mtime, so the first call loads.
  EXPECT_TRUE(watch.reload_if_changed(root(), system()));
  EXPECT_EQ(folder_style_for(std::string("/w/x"))->badge, "W");
  EXPECT_FALSE(watch.reload_if_changed(root(), system()));

  // Same time again: nothing happens, even though the content changed.
  write_file(user(), R"({"folder_styles":{"/w":{"badge":"Z"}}})");
  set_mtime(user(), 1000);
  // Only the mtime is compared, so new content under an equal time is ignored.
  EXPECT_FALSE(watch.reload_if_changed(root(), system()));
  EXPECT_EQ(folder_style_for(std::string("/w/x"))->badge, "W");

  set_mtime(user(), 1001);
  EXPECT_TRUE(watch.reload_if_changed(root(), system()));
  EXPECT_EQ(folder_style_for(std::string("/w/x"))->badge, "Z");

  // A malformed file falls back (to the default record here): no styles.
  write_file(user(), "{");
  set_mtime(user(), 1002);
  EXPECT_TRUE(watch.reload_if_changed(root(), system()));
  // The broken file loads as the default record, which clears the table.
  EXPECT_EQ(folder_style_for(std::string("/w/x")), std::nullopt);

  // A vanished file keeps the table.
  set_folder_styles({{"/k", model::FolderStyle{}}});
  fs::remove(user());
  // A missing file reports no change and leaves the table as it was.
  EXPECT_FALSE(watch.reload_if_changed(root(), system()));
  EXPECT_TRUE(folder_style_for(std::string("/k")).has_value());
  // Resets the shared table so later tests start empty.
  set_folder_styles({});
}

}  // namespace
}  // namespace quorvane::storage
