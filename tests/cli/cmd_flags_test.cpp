// `flags` over a temporary state root.
#include "cli/cmd_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "capture.h"
#include "lib/file_io.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Each test runs against a fresh temporary root, under which run_flags keeps quorvane/flags.json.
class FlagsCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-flags-cmd-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Environment lookups come only from the given map, so the real environment cannot change what a
  // flag's effective value is.
  testing::Captured run(Words w, std::map<std::string, std::string> env = {}) {
    agents::EnvLookup lookup = [env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return testing::capture([&] { return run_flags(w, root_, lookup); });
  }
  fs::path root_;
};

TEST_F(FlagsCmd, SetClearAndErrors) {
  // The value is case-insensitive ("ON"). It is stored under the QUORVANE_ variable name as true,
  // in a 2-space JSON file with no trailing newline.
  auto c = run({"frame-timing", "ON"});
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "flag 'frame-timing' set to on (applies on next launch).\n");
  EXPECT_EQ(*lib::read_whole_file(root_ / "quorvane/flags.json"), "{\n  \"QUORVANE_FRAME_TIMING\": true\n}");
  // "default" clears the flag and ignores any extra word. Clearing the only set flag deletes the
  // file rather than leaving an empty object.
  c = run({"frame-timing", "default", "ignored"});
  EXPECT_EQ(c.out, "flag 'frame-timing' cleared \xE2\x80\x94 reverts to env/default (applies on next launch).\n");
  EXPECT_FALSE(fs::exists(root_ / "quorvane/flags.json"));

  // Each error exits 2 with nothing on stdout, and none of them creates the flags file.
  const struct {
    Words words;
    int code;
    std::string err;
  } errors[] = {
      {{"trace"}, 2, "quorvane flags: usage: flags trace <on|off|default>\n"},
      {{"nope", "on"}, 2, "quorvane flags: unknown flag 'nope'. Known: frame-timing, trace, probe, reap\n"},
      {{"trace", "perhaps"}, 2, "quorvane flags: 'perhaps' is not on/off/default\n"},
  };
  for (const auto& e : errors) {
    c = run(e.words);
    EXPECT_EQ(c.code, e.code);
    EXPECT_EQ(c.err, e.err);
    EXPECT_EQ(c.out, "");
  }
  EXPECT_FALSE(fs::exists(root_ / "quorvane/flags.json"));
}

TEST_F(FlagsCmd, ListingShowsEachSource) {
  ASSERT_EQ(run({"trace", "on"}).code, 0);
  // A bare call and show, list and status all give the same listing. Precedence is env, then
  // persisted, then default. The env value "yes" turns frame-timing on, but "maybe" is not read as
  // on/off, so probe shows its default. The source column is padded to the width of "persisted".
  for (const Words& w : {Words{}, Words{"show"}, Words{"list"}, Words{"status"}}) {
    auto c = run(w, {{"QUORVANE_FRAME_TIMING", "yes"}, {"QUORVANE_AGENT_PROBE", "maybe"}});
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.out,
              "Agent instrumentation flags (effective \xE2\x80\x94 env wins, then persisted, then default):\n"
              "  frame-timing  on  (env      ) QUORVANE_FRAME_TIMING  \xE2\x80\x94 per-render-frame JSONL "
              "(idle-repaint debug); heavy\n"
              "  trace         on  (persisted) QUORVANE_AGENT_TRACE  \xE2\x80\x94 strace -f -c syscall histogram "
              "per agent session\n"
              "  probe         off (default  ) QUORVANE_AGENT_PROBE  \xE2\x80\x94 per-tick CPU/RSS/ctxsw sampler\n"
              "  reap          off (default  ) QUORVANE_AGENT_REAP  \xE2\x80\x94 kill leaked agent ghosts on desktop "
              "startup\n"
              "\nPersisted file: " +
                  (root_ / "quorvane/flags.json").string() + "\nSet with: flags <name> on|off|default\n");
  }
}

}  // namespace
}  // namespace quorvane::cli
