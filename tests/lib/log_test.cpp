/*
 * Tests the log filter parser, the daemon logger that writes records to a line sink and to an
 * in-memory ring, the ring's capacity and message truncation, and where the filter text comes
 * from. A filter is a comma list of bare levels or target=level directives, with an optional
 * /pattern matched against the message. The longest matching prefix sets the line sink's limit.
 * Error, Warn and Info records reach the ring whatever the filter says, and Debug and Trace never
 * do. The filter source tests run with a temporary XDG_STATE_HOME and both filter variables
 * cleared.
 */
#include "lib/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lib/file_io.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Collects the warnings the parser gives for skipped directives; a test that counts them clears it
// first.
std::vector<std::string> g_warnings;
void collect_warning(std::string_view line) { g_warnings.emplace_back(line); }

// Gives each test its own ring and line sink, so records can be checked without installing the
// process's logger.
struct Captured {
  LogRing ring;
  std::vector<std::string> lines;
  // Parse warnings go to g_warnings, and the lines meant for standard error are appended to lines.
  DaemonLogger make(std::string_view filter_text) {
    return DaemonLogger(LogFilter::parse(filter_text, &collect_warning), ring,
                        [this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST(LogFilter, ParsesDirectivesInPrefixOrder) {
  // Spaces around directives are trimmed and level names ignore case. The directives come out
  // sorted by prefix: the one without a prefix first, quorvane::api last, whatever order the text
  // gave.
  const LogFilter f = LogFilter::parse("quorvane::api=warn, debug ,quorvane=INFO", nullptr);
  ASSERT_EQ(f.directives().size(), 3u);
  EXPECT_FALSE(f.directives()[0].prefix.has_value());
  EXPECT_EQ(f.directives()[0].limit, LogLevel::Debug);
  EXPECT_EQ(*f.directives()[1].prefix, "quorvane");
  EXPECT_EQ(f.directives()[1].limit, LogLevel::Info);
  EXPECT_EQ(*f.directives()[2].prefix, "quorvane::api");
  // max_limit is the most verbose limit among the directives.
  EXPECT_EQ(f.max_limit(), LogLevel::Debug);
}

TEST(LogFilter, BareTargetAllowsEveryLevelAndBadDirectivesAreSkipped) {
  g_warnings.clear();
  // A bare target allows every level under that prefix. x=loud has an unknown level and a=b=c two
  // equals signs, so each is dropped with one warning.
  const LogFilter f = LogFilter::parse("quorvane::input_lag,x=loud,a=b=c", &collect_warning);
  EXPECT_TRUE(f.passes(LogLevel::Trace, "quorvane::input_lag"));
  // With no unprefixed directive, a target that matches no prefix fails even at Error.
  EXPECT_FALSE(f.passes(LogLevel::Error, "quorvane::headless"));  // no match: does not pass
  EXPECT_EQ(g_warnings.size(), 2u);
}

TEST(LogFilter, EmptyTextIsErrorsOnly) {
  // Empty text, an empty list and a list of only bad directives all leave one directive that
  // passes Error alone.
  for (const char* text : {"", ",", "x=loud"}) {
    const LogFilter f = LogFilter::parse(text, nullptr);
    ASSERT_EQ(f.directives().size(), 1u) << text;
    EXPECT_TRUE(f.passes(LogLevel::Error, "anything"));
    EXPECT_FALSE(f.passes(LogLevel::Warn, "anything"));
  }
}

TEST(LogFilter, PrefixIsPlainText) {
  // Prefixes match as plain string prefixes, not by :: components, so quorvane::api also covers
  // quorvane::api_ws.
  const LogFilter f = LogFilter::parse("off,quorvane::api=debug", nullptr);
  EXPECT_TRUE(f.passes(LogLevel::Debug, "quorvane::api_ws"));
  EXPECT_TRUE(f.passes(LogLevel::Debug, "quorvane::api::tabs"));
  // off as the bare directive silences targets outside the prefix, Error included.
  EXPECT_FALSE(f.passes(LogLevel::Error, "quorvane::headless"));
}

TEST(LogFilter, MessagePattern) {
  // The text after / is a regular expression that may match any part of the message.
  const LogFilter f = LogFilter::parse("info/sending \\d+", nullptr);
  EXPECT_TRUE(f.passes_with_message(LogLevel::Info, "t", "API: sending 12 bytes"));
  EXPECT_FALSE(f.passes_with_message(LogLevel::Info, "t", "API: idle"));
}

TEST(DaemonLogger, FilterSplitsStderrAndRing) {
  Captured c;
  DaemonLogger logger = c.make("debug,quorvane::api=warn");
  // enabled is true when either output would take the record; here only the ring does, since the
  // api limit for lines is warn.
  EXPECT_TRUE(logger.enabled(LogLevel::Info, "quorvane::api::tabs"));
  logger.log(LogLevel::Info, "quorvane::api::tabs", "API: sending 5 bytes of input to tab t1");
  EXPECT_TRUE(c.lines.empty());
  ASSERT_EQ(c.ring.tail(10).size(), 1u);
  EXPECT_EQ(c.ring.tail(10)[0].level, "INFO");
  EXPECT_EQ(c.ring.tail(10)[0].target, "quorvane::api::tabs");

  EXPECT_TRUE(logger.enabled(LogLevel::Debug, "quorvane::headless"));
  logger.log(LogLevel::Debug, "quorvane::headless", "tick");
  ASSERT_EQ(c.lines.size(), 1u);
  // The line has the form LEVEL target] message and ends in a newline.
  EXPECT_NE(c.lines[0].find("DEBUG quorvane::headless] tick\n"), std::string::npos) << c.lines[0];
  EXPECT_EQ(c.ring.tail(10).size(), 1u);  // debug records stay out of the ring
}

TEST(DaemonLogger, OffKeepsStderrQuietButFillsRing) {
  Captured c;
  DaemonLogger logger = c.make("off");
  // With off, nothing is written as a line, yet Error, Warn and Info still reach the ring in order
  // and Debug does not.
  logger.log(LogLevel::Error, "quorvane", "e");
  logger.log(LogLevel::Warn, "quorvane", "w");
  logger.log(LogLevel::Info, "quorvane", "i");
  logger.log(LogLevel::Debug, "quorvane", "d");
  EXPECT_TRUE(c.lines.empty());
  const auto entries = c.ring.tail(500);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_EQ(entries[1].level, "WARN");
  EXPECT_EQ(entries[2].msg, "i");
  // The stamp is in milliseconds since the epoch; this lower bound rules out a zero or a
  // seconds-based stamp.
  EXPECT_GT(entries[0].ts_ms, 1'600'000'000'000u);
}

TEST(DaemonLogger, TraceDirectiveReachesStderrNotRing) {
  Captured c;
  DaemonLogger logger = c.make("quorvane::input_lag=trace");
  // Trace passes the directive for lines but never enters the ring; Warn at another target matches
  // no directive for lines yet still enters the ring.
  logger.log(LogLevel::Trace, "quorvane::input_lag", "lag 3ms");
  logger.log(LogLevel::Warn, "quorvane::headless", "w");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find("TRACE quorvane::input_lag] lag 3ms"), std::string::npos);
  ASSERT_EQ(c.ring.tail(10).size(), 1u);
  EXPECT_EQ(c.ring.tail(10)[0].msg, "w");
}

// A record is one line on standard error whatever its text holds: line
// ends cannot forge a record and escape sequences never reach the
// terminal raw. The ring keeps the text as it came.
TEST(DaemonLogger, ControlCharactersAreEscapedOnTheLineOnly) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"x\x1b]0;T\x07\n[2026-01-01T00:00:00Z WARN  quorvane] forged",
       "x\\u{1b}]0;T\\u{7}\\n[2026-01-01T00:00:00Z WARN  quorvane] forged"},
      {"a\rb\tc\x7f d", "a\\rb\\tc\\u{7f} d"},
      {"csi \xc2\x9b" "31m", "csi \\u{9b}31m"},                // C1 as a character
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},            // ill-formed UTF-8
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},  // text and a written backslash
  };
  for (const Case& k : cases) {
    Captured c;
    DaemonLogger logger = c.make("info");
    // The target carries a newline too, so neither target nor message can break the line.
    logger.log(LogLevel::Warn, "quorvane::api\n", k.message);
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string& line = c.lines[0];
    // The only newline is the final one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("WARN  quorvane::api\\n] " + k.shown + "\n"), std::string::npos) << line;
    // Every byte before that newline must lie outside the C0 range and not be DEL.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(line[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw control byte at " << i << " in " << line;
    }
    ASSERT_EQ(c.ring.tail(1).size(), 1u);
    // The ring keeps the message as given, unescaped.
    EXPECT_EQ(c.ring.tail(1)[0].msg, k.message);
  }
}

TEST(LogRing, KeepsLastFiveHundred) {
  LogRing ring;
  // 501 pushes into a ring of 500 drop the first entry, 1.
  for (int i = 1; i <= 501; ++i) ring.push(LogEntry{0, "INFO", "t", std::to_string(i)});
  const auto last = ring.tail(10);
  ASSERT_EQ(last.size(), 10u);
  // The last ten of 2 to 501 start at 492.
  EXPECT_EQ(last.front().msg, "492");
  EXPECT_EQ(last.back().msg, "501");
  EXPECT_TRUE(ring.tail(0).empty());
  // Asking for more than is held returns all 500, oldest first.
  EXPECT_EQ(ring.tail(1000).size(), 500u);
  EXPECT_EQ(ring.tail(1000).front().msg, "2");

  LogRing small;
  for (int i = 0; i < 3; ++i) small.push(LogEntry{0, "INFO", "t", "x"});
  // A ring not yet full returns only what was pushed.
  EXPECT_EQ(small.tail(1000).size(), 3u);
}

TEST(LogRing, MessageCutAfter2000Characters) {
  const std::string exact(2000, 'a');
  // Exactly 2000 characters are kept whole; one more cuts the text to 2000 and appends a marker
  // ending in (truncated).
  EXPECT_EQ(truncate_log_message(exact), exact);
  const std::string over = exact + "b";
  const std::string cut = truncate_log_message(over);
  EXPECT_EQ(cut, exact + "\xE2\x80\xA6 (truncated)");
  // 2013 characters: multi-byte characters count once each.
  std::string wide;
  // 2001 two-byte characters: the cut falls after 2000 characters, that is 4000 bytes, and never
  // inside a character.
  for (int i = 0; i < 2001; ++i) wide += "\xC3\xA9";
  const std::string wide_cut = truncate_log_message(wide);
  EXPECT_EQ(wide_cut.substr(0, 4000), wide.substr(0, 4000));
  EXPECT_EQ(wide_cut.substr(4000), "\xE2\x80\xA6 (truncated)");
}

class LogFilterSource : public ::testing::Test {
 protected:
  // Each test starts with no filter variable set and a state directory of its own; env_ restores
  // the variables afterwards.
  void SetUp() override {
    env_.set("XDG_STATE_HOME", dir_.path().string());
    env_.unset("QUORVANE_LOG");
    env_.unset("QV_LOG");
  }
  void write_filter_file(const std::string& text) {
    // The quorvane directory under the fresh state root does not exist yet, so it is made before
    // the file is written.
    fs::create_directories(log_filter_path().parent_path());
    std::ofstream(log_filter_path()) << text;
  }
  // dir_ is declared before env_, so the environment is restored before the directory is removed.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(LogFilterSource, Paths) {
  // Both files live in a quorvane directory under XDG_STATE_HOME.
  EXPECT_EQ(log_filter_path(), dir_.path() / "quorvane" / "log.filter");
  EXPECT_EQ(log_file_path(), dir_.path() / "quorvane" / "quorvane.log");
}

TEST_F(LogFilterSource, NothingSetGivesNothing) { EXPECT_FALSE(resolve_log_filter().has_value()); }

// Blank or whitespace-only values are skipped so the next source is tried, and values that are
// used are trimmed.
TEST_F(LogFilterSource, BlankSourceFallsThroughToTheNext) {
  write_filter_file("debug");
  env_.set("QUORVANE_LOG", "   ");
  EXPECT_EQ(resolve_log_filter(), "debug");
  env_.set("QV_LOG", "info");
  EXPECT_EQ(resolve_log_filter(), "info");
  env_.set("QUORVANE_LOG", " warn ");
  EXPECT_EQ(resolve_log_filter(), "warn");
  env_.set("QUORVANE_LOG", "");
  env_.set("QV_LOG", " ");
  write_filter_file(" \n");
  // Every source blank gives no filter at all.
  EXPECT_FALSE(resolve_log_filter().has_value());
}

// Precedence is QUORVANE_LOG, then QV_LOG, then the file; a value that is not valid UTF-8 is
// skipped like a blank one.
TEST_F(LogFilterSource, ConventionalVariableComesBetween) {
  write_filter_file("trace");
  env_.set("QV_LOG", " warn ");
  EXPECT_EQ(resolve_log_filter(), "warn");
  env_.set("QV_LOG", "");
  EXPECT_EQ(resolve_log_filter(), "trace");
  env_.set("QV_LOG", "warn");
  env_.set("QUORVANE_LOG", "info");
  EXPECT_EQ(resolve_log_filter(), "info");
  env_.set("QUORVANE_LOG", "\xFF");
  EXPECT_EQ(resolve_log_filter(), "warn");
}

TEST_F(LogFilterSource, FileIsTrimmed) {
  write_filter_file("  quorvane::input_lag=trace \n");
  EXPECT_EQ(resolve_log_filter(), "quorvane::input_lag=trace");
  // A file whose content is not valid UTF-8 gives no filter rather than part of one.
  write_filter_file("\xFF" "debug");
  EXPECT_FALSE(resolve_log_filter().has_value());
}

TEST_F(LogFilterSource, SaveAndRemove) {
  EXPECT_TRUE(save_log_filter(std::nullopt).ok());  // absent file: success
  // The saved text is trimmed before it is written.
  ASSERT_TRUE(save_log_filter(std::string_view("  debug \n")).ok());
  EXPECT_EQ(read_whole_file(log_filter_path()), "debug");
  // nullopt removes the file that was written.
  ASSERT_TRUE(save_log_filter(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(log_filter_path()));
}

TEST_F(LogFilterSource, SaveReportsFileSystemError) {
  // The state root is a file: the directory cannot be made.
  std::ofstream(dir_.path() / "file") << "x";
  env_.set("XDG_STATE_HOME", (dir_.path() / "file").string());
  // The failure comes back as a non-ok Status.
  EXPECT_FALSE(save_log_filter(std::string_view("debug")).ok());
}

// The one test that installs the process's logger.
TEST_F(LogFilterSource, InstalledLoggerFeedsRing) {
  env_.set("QUORVANE_LOG", "debug,quorvane::api=warn");
  install_daemon_logger();
  install_daemon_logger();  // second call keeps the first
  const int n = 7;
  const std::string id = "{}";  // outside text stays an argument
  // The {} inside id is inserted as text, not read as a placeholder. Info at api::tabs reaches the
  // ring even though the line limit there is warn.
  QV_INFO("quorvane::api::tabs", "API: sending {} bytes of input to tab {}", n, id);
  // Debug never enters the ring, so the Info record stays the last entry.
  QV_DEBUG("quorvane::test", "debug {}", 1);
  const auto tail = log_ring_tail(1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].msg, "API: sending 7 bytes of input to tab {}");
  EXPECT_EQ(tail[0].target, "quorvane::api::tabs");
}

}  // namespace
}  // namespace quorvane::lib
