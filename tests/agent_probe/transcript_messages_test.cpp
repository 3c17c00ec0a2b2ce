/*
 * Tests reading an agent's JSONL transcript. transcript_message_of_line turns one line into a
 * role, an optional timestamp and a list of segments, or into nothing. read_transcript_messages
 * applies it over a file, after skipping a number of messages. for_each_transcript_line passes
 * each line within a length bound to a callback and reports whether the file could be read.
 * TranscriptFile gives each test its own temp directory holding s.jsonl.
 */
#include "agent_probe/transcript_messages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace quorvane::agent_probe {
namespace {

namespace fs = std::filesystem;

class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-transcript-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& bytes) {
    const fs::path p = dir_ / "s.jsonl";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

// Wraps raw JSON content text in a user record.
std::string user_line(const std::string& content) {
  return R"({"type":"user","message":{"content":)" + content + "}}";
}

// A string content gives one text segment, even when empty. tool_use input is written back
// compactly with keys sorted at every depth: {"b":1,"a":[2,{"z":0,"y":"q"}]} becomes
// {"a":[2,{"y":"q","z":0}],"b":1}. A tool_result's text blocks are joined by "\n" with non-text
// blocks dropped. is_error defaults to false.
TEST(TranscriptLine, SegmentsOfEachBlockKind) {
  const struct {
    const char* content;
    std::vector<TranscriptSegment> segments;
  } cases[] = {
      {R"("")", {TextSegment{""}}},
      {R"("hi")", {TextSegment{"hi"}}},
      {R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}])", {TextSegment{"a"}, ThinkingSegment{"t"}}},
      {R"([{"type":"tool_use","name":"Bash","input":{"b":1,"a":[2,{"z":0,"y":"q"}]}}])",
       {ToolUseSegment{"Bash", R"({"a":[2,{"y":"q","z":0}],"b":1})"}}},
      {R"([{"type":"tool_use","name":"N"}])", {ToolUseSegment{"N", ""}}},
      {R"([{"type":"tool_result","content":"out","is_error":true}])", {ToolResultSegment{"out", true}}},
      {R"([{"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])",
       {ToolResultSegment{"a\nb", false}}},
      {R"([{"type":"tool_result"}])", {ToolResultSegment{"", false}}},
      // Blocks without their field, and other block types, give nothing.
      {R"([{"type":"text"},{"type":"thinking"},{"type":"tool_use"},{"type":"image"},{"type":"text","text":"x"}])",
       {TextSegment{"x"}}},
  };
  for (const auto& c : cases) {
    const auto m = transcript_message_of_line(user_line(c.content));
    ASSERT_TRUE(m) << c.content;
    EXPECT_EQ(m->role, "user");
    EXPECT_EQ(m->segments, c.segments) << c.content;
  }
}

// Strict JSON applies throughout. Trailing text, a duplicate key (at top level or inside a block),
// a non-string timestamp, numeric content, an invalid UTF-8 byte inside a string or a top-level
// array all reject the line. So do the type "User" (case matters), "system", a missing message,
// and content that yields no segment.
TEST(TranscriptLine, LinesThatYieldNoMessage) {
  const char* cases[] = {
      "",
      " \t ",
      R"({"type":"system","message":{"content":"x"}})",
      R"({"type":"user"})",
      R"({"type":"User","message":{"content":"x"}})",
      R"({"type":"assistant","message":{"content":[{"type":"image"}]}})",
      R"({"type":"assistant","message":{"content":[]}})",
      // Strict reading: trailing text, a repeated key, a wrong member type.
      R"({"type":"user","message":{"content":"x"}} x)",
      R"({"type":"user","type":"user","message":{"content":"x"}})",
      R"({"type":"user","message":{"content":"x"},"timestamp":5})",
      R"({"type":"user","message":{"content":5}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"a","text":"b"}]}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}",
      R"(["user"])",
  };
  for (const char* c : cases) EXPECT_FALSE(transcript_message_of_line(c)) << c;
}

// The timestamp string is kept as written, not parsed, and null reads as absent.
TEST(TranscriptLine, TimestampKeptAsWrittenNullAbsent) {
  auto m = transcript_message_of_line(R"({"type":"assistant","timestamp":"2025-01-02T03:04:05Z","message":{"content":"x"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->timestamp, "2025-01-02T03:04:05Z");
  m = transcript_message_of_line(R"({"type":"assistant","timestamp":null,"message":{"content":"x"}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->timestamp);
}

// Each group of four lines holds one message, so the file has 10 messages in 40 lines. Skipping 8
// counts messages, leaving m8 and m9. Skipping 12 goes past the end and gives an empty result.
TEST_F(TranscriptFile, SkipCountsOnlyLinesWithAMessage) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += user_line("\"m" + std::to_string(i) + "\"") + "\n";
    text += R"({"type":"assistant","message":{"content":[{"type":"image"}]}})" "\n";
    text += "not json\n\n";
  }
  const fs::path p = write(text);
  EXPECT_EQ(read_transcript_messages(p, 0).size(), 10u);
  const auto tail = read_transcript_messages(p, 8);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].segments, std::vector<TranscriptSegment>{TextSegment{"m8"}});
  EXPECT_TRUE(read_transcript_messages(p, 12).empty());
}

// The first line spans more than three buffer fills and is still read whole. CRLF is accepted. A
// line of bad bytes and one with a cut-off two-byte sequence are both dropped. The final line is
// read without a line feed.
TEST_F(TranscriptFile, LongLinesCrLfBadBytesAndTheLastLine) {
  const std::string big(3 * kTranscriptReadBuffer + 17, 'x');
  const std::string text = user_line("\"" + big + "\"") + "\r\n" +  //
                           "\xff\xfe\n" +                           // not UTF-8: skipped
                           user_line("\"bad \xc3\"") + "\n" +        // skipped
                           "\r\n" +                                  // blank
                           user_line("\"last\"");                     // no line feed
  const auto msgs = read_transcript_messages(write(text), 0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].segments, std::vector<TranscriptSegment>{TextSegment{big}});
  EXPECT_EQ(msgs[1].segments, std::vector<TranscriptSegment>{TextSegment{"last"}});
}

// A missing path and a directory both read as no messages, not as an error.
TEST_F(TranscriptFile, MissingFileOrDirectoryGivesNothing) {
  EXPECT_TRUE(read_transcript_messages(dir_ / "none.jsonl", 0).empty());
  fs::create_directories(dir_ / "x.jsonl");
  EXPECT_TRUE(read_transcript_messages(dir_ / "x.jsonl", 0).empty());
}

// Names like a transcript that are no regular file read as empty, at once: a
// FIFO without a writer (an open that waits would hang the route for good)
// and a link to a device (one that never ends would be read forever).
TEST_F(TranscriptFile, FifoAndDeviceReadAsEmptyWithoutBlocking) {
  const fs::path fifo = dir_ / "f.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs in its own thread so that a blocking open cannot stall the test body.
  auto read = std::async(std::launch::async, [fifo] { return read_transcript_messages(fifo, 0).size(); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked open go, so the test ends with its failure.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "reading a FIFO did not return";
  }
  EXPECT_EQ(read.get(), 0u);

  const fs::path device = dir_ / "d.jsonl";
  fs::create_symlink("/dev/null", device);
  // Returns false for a link to a device and true for a regular file. The callback is not what is
  // tested here.
  EXPECT_FALSE(for_each_transcript_line(device, [](std::string_view) {}));
  EXPECT_TRUE(for_each_transcript_line(write(user_line("\"x\"")), [](std::string_view) {}));
}

// A line past the bound is skipped as a whole, wherever the buffer cuts it,
// and the lines after it still read.
TEST_F(TranscriptFile, LineLongerThanTheBoundIsSkipped) {
  // With the bound at fits.size(), a line of exactly the bound is read. Both longer lines are
  // skipped whole, including the last one, which has no line feed, and "x" after the first long
  // line is still delivered.
  const std::string fits = user_line("\"" + std::string(100, 'a') + "\"");
  const std::string longer = user_line("\"" + std::string(3 * kTranscriptReadBuffer, 'b') + "\"");
  const fs::path p = write(fits + "\n" + longer + "\n" + user_line("\"x\"") + "\n" + longer);
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(for_each_transcript_line(p, [&](std::string_view l) { sizes.push_back(l.size()); }, fits.size()));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{fits.size(), user_line("\"x\"").size()}));
  sizes.clear();
  // Half a buffer as the bound moves where the buffer cuts the long lines, and the result must be
  // the same.
  ASSERT_TRUE(for_each_transcript_line(p, [&](std::string_view l) { sizes.push_back(l.size()); },
                                       kTranscriptReadBuffer / 2));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{fits.size(), user_line("\"x\"").size()}));
  // At the daemon's bound all of them read.
  EXPECT_EQ(read_transcript_messages(p, 0).size(), 4u);
}

}  // namespace
}  // namespace quorvane::agent_probe
