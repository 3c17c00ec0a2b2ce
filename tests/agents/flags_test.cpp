/*
 * Tests the agent flag layer: parsing on/off words, the JSON flags file kept under a state root,
 * the timed cache over that file, how an environment word, a persisted value and a default decide
 * a flag, how a tracer program is picked, and how trace and frame file names are built. The
 * StateRoot fixture gives each test a fresh temporary directory as the state root and removes it
 * afterwards. FlagsCache tests pass in their own clock and file reader, so time and file contents
 * move only when a test changes them. env_of stands in for the process environment, so no test
 * reads or changes real variables.
 */
#include "agents/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/file_io.h"

namespace quorvane::agents {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fixture whose root_ is a new, empty directory for each test, used as the state root by the file
// and tracer tests.
class StateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer;
    // tmpl.data() gives one.
    std::string tmpl = (fs::temp_directory_path() / "qv-flags-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if the tree cannot be removed.
    fs::remove_all(root_, ec);
  }
  void put_flags(const std::string& text) {
    // The flags file sits in a fixed subdirectory of root_, and an ofstream does not create
    // missing directories, so that directory is made first.
    fs::create_directories(root_ / "quorvane");
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the next read.
    std::ofstream(flags_file_path(root_)) << text;
  }
  fs::path root_;
};

// The lambda copies the map, so the returned lookup stays valid after the argument is gone; an
// unset name gives nullopt, which is not the same as an empty value.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Words are trimmed and matched in any case ("ON", " Yes "), but a space inside a word ("o n"),
// any other number ("2") or an empty string gives nullopt rather than false.
TEST(FlagWords, Table) {
  const struct {
    const char* text;
    std::optional<bool> value;
  } cases[] = {{"1", true},         {" Yes ", true}, {"ON", true},    {"true", true},    {"0", false},
               {"no", false},       {"Off", false},  {"FALSE", false}, {"", std::nullopt}, {"maybe", std::nullopt},
               {"2", std::nullopt}, {"o n", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_flag_value(c.text), c.value) << c.text;
}

TEST_F(StateRoot, FileReadWriteAndDelete) {
  // A missing file reads as an empty map.
  EXPECT_TRUE(read_flags_file(root_).empty());
  ASSERT_TRUE(write_flags_file(root_, "QUORVANE_FRAME_TIMING", true));
  ASSERT_TRUE(write_flags_file(root_, "QUORVANE_AGENT_TRACE", false));
  // The file is written as indented JSON with sorted keys, so the key written second comes first,
  // and no newline follows the closing brace.
  EXPECT_EQ(*lib::read_whole_file(flags_file_path(root_)),
            "{\n  \"QUORVANE_AGENT_TRACE\": false,\n  \"QUORVANE_FRAME_TIMING\": true\n}");
  EXPECT_EQ(read_flags_file(root_), (FlagMap{{"QUORVANE_AGENT_TRACE", false}, {"QUORVANE_FRAME_TIMING", true}}));
  // Writing nullopt drops the key; once the last key is gone the file itself is deleted.
  ASSERT_TRUE(write_flags_file(root_, "QUORVANE_FRAME_TIMING", std::nullopt));
  ASSERT_TRUE(write_flags_file(root_, "QUORVANE_AGENT_TRACE", std::nullopt));
  EXPECT_FALSE(fs::exists(flags_file_path(root_)));
  // No temporary is left beside it.
  EXPECT_TRUE(fs::is_empty(root_ / "quorvane"));
  // Dropping a key when no file exists still reports success.
  ASSERT_TRUE(write_flags_file(root_, "X", std::nullopt));
}

TEST_F(StateRoot, UnusableFilesCountAsEmpty) {
  // Each text is unusable in its own way: a string instead of a bool, an array, truncated JSON,
  // and one bad value among good ones. Each time the whole file is rejected, not only the bad
  // entry.
  for (const char* text : {"{\"QUORVANE_AGENT_TRACE\": \"yes\"}", "[true]", "{", "{\"A\":true,\"B\":1}"}) {
    put_flags(text);
    EXPECT_TRUE(read_flags_file(root_).empty()) << text;
  }
}

// A fill calls the reader and the result is reused until 30 seconds after that fill; reads counts
// the calls to the reader.
TEST(FlagsCache, RefilledEveryThirtySecondsNotWhenTheClockGoesBack) {
  Clock::time_point now{};
  int reads = 0;
  FlagMap file{{"K", true}};
  FlagsCache cache([&] { return now; }, [&] {
    ++reads;
    return file;
  });
  // The first lookup fills the cache (reads becomes 1).
  EXPECT_EQ(cache.persisted("K"), true);
  file = {{"K", false}};
  now += std::chrono::seconds(29);
  // At 29 seconds the old true is still served even though the file now says false.
  EXPECT_EQ(cache.persisted("K"), true);
  now += std::chrono::seconds(1);
  // At exactly 30 seconds the cache refills and sees false (reads becomes 2).
  EXPECT_EQ(cache.persisted("K"), false);
  // Moving the clock to 100 seconds before the last fill does not trigger a refill, so the emptied
  // file goes unseen and reads stays at 2.
  now -= std::chrono::seconds(100);
  file = {};
  EXPECT_EQ(cache.persisted("K"), false);
  EXPECT_EQ(reads, 2);
}

TEST(FlagEnabled, EnvWordThenPersistedThenDefault) {
  Clock::time_point now{};
  FlagsCache cache([&] { return now; }, [] { return FlagMap{{"QUORVANE_FRAME_TIMING", false}}; });
  // An environment word wins over the persisted false.
  EXPECT_TRUE(agent_flag_enabled("QUORVANE_FRAME_TIMING", false, cache, env_of({{"QUORVANE_FRAME_TIMING", " Yes "}})));
  // "maybe" is not a flag word, so the environment is ignored and the persisted false is used, not
  // the default true.
  EXPECT_FALSE(agent_flag_enabled("QUORVANE_FRAME_TIMING", true, cache, env_of({{"QUORVANE_FRAME_TIMING", "maybe"}})));
  // With the name in neither place, the default decides.
  EXPECT_TRUE(agent_flag_enabled("QUORVANE_AGENT_PROBE", true, cache, env_of({})));
}

TEST_F(StateRoot, TraceWrapChoosesTheTracer) {
  Clock::time_point now{};
  FlagMap persisted;
  FlagsCache cache([&] { return now; }, [&] { return persisted; });
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // Plain empty files are enough for the PATH search to pick them.
  std::ofstream(bin / "strace") << "";
  std::ofstream(bin / "mytracer") << "";
  fs::create_directories(root_ / "dir");
  // PATH splits into two empty entries, a relative one, and the absolute bin directory; only the
  // absolute entry is searched.
  const std::string path = "::relative:" + bin.string();
  // Without the flag there is no tracer.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", path}})), std::nullopt);
  // A plain on word selects strace, returned as its full path from the PATH search.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", path}, {"QUORVANE_AGENT_TRACE", "on"}})), (bin / "strace").string());
  // Any other value is trimmed and taken as a program name to look up on PATH.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", path}, {"QUORVANE_AGENT_TRACE", " mytracer "}})),
            (bin / "mytracer").string());
  // An absolute path is used as given, with no PATH needed.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"QUORVANE_AGENT_TRACE", (bin / "mytracer").string()}})),
            (bin / "mytracer").string());
  // A directory is never accepted as a tracer.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"QUORVANE_AGENT_TRACE", (root_ / "dir").string()}})), std::nullopt);
  // With no PATH, strace cannot be found, so the on word gives nothing.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"QUORVANE_AGENT_TRACE", "on"}})), std::nullopt);  // no PATH
  persisted = {{"QUORVANE_AGENT_TRACE", true}};
  // Thirty seconds on, the cache refills and picks up the persisted true.
  now += std::chrono::seconds(30);
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", path}})), (bin / "strace").string());
  // An explicit off word in the environment overrides the persisted true.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", path}, {"QUORVANE_AGENT_TRACE", "off"}})), std::nullopt);
  // A tracer in the working directory is never taken through an empty or relative PATH entry.
  const fs::path old = fs::current_path();
  fs::current_path(bin);
  // Even with strace in the working directory, the empty entry and "." are skipped.
  EXPECT_EQ(agent_trace_wrap(cache, env_of({{"PATH", ":."}})), std::nullopt);
  fs::current_path(old);
}

TEST(FlagPaths, SanitisedNames) {
  // Trace names are the agent name followed by "-" and a suffix, with the .txt extension.
  const fs::path p = agent_trace_path("/s", "claude", "s1");
  EXPECT_EQ(p.parent_path(), fs::path("/s/quorvane"));
  EXPECT_TRUE(p.filename().string().starts_with("agent_trace_claude-")) << p;
  EXPECT_TRUE(p.filename().string().ends_with(".txt"));
  // A "/" in the agent name becomes "_", and a "../" session name still leaves the file directly
  // inside the fixed subdirectory.
  const fs::path f = agent_frames_path("/s", "a/b", "../x");
  EXPECT_EQ(f.parent_path(), fs::path("/s/quorvane"));
  EXPECT_TRUE(f.filename().string().starts_with("agent_frames_a_b-")) << f;
  EXPECT_TRUE(f.filename().string().ends_with(".jsonl"));
}

}  // namespace
}  // namespace quorvane::agents
