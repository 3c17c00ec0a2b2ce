/*
 * Tests the input-lag benchmark: rewriting a tab URL into its stream URL, the probe text and
 * summary figures, the probe loop driven over an in-memory stream, and the errors for bad
 * arguments and refused connections. Stdout and stderr are captured so the printed texts can be
 * compared exactly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "cli/bench_lag.h"

namespace quorvane::cli {
namespace {

TEST(BenchLagStreamUrl, Rewrites) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // http and https become ws and wss, a trailing /view or a bare path gets /ws, and repeated
  // slashes collapse. since=0 is appended unless a since parameter already exists, and 'asince'
  // does not count as one. Schemes match case-sensitively, so HTTP is rejected like ftp.
  const std::vector<Case> cases = {
      {"http://h:7890/tabs/by-id/x/view?token=t", "ws://h:7890/tabs/by-id/x/ws?token=t&since=0"},
      {"https://h/tabs/by-id/x/view/", "wss://h/tabs/by-id/x/ws?since=0"},
      {"ws://h/tabs/0/ws?since=500", "ws://h/tabs/0/ws?since=500"},
      {"wss://h/tabs/0?asince=1", "wss://h/tabs/0/ws?asince=1&since=0"},
      {"ws://h/tabs/0/ws?", "ws://h/tabs/0/ws?&since=0"},
      {"ws://h/tabs/0///", "ws://h/tabs/0/ws?since=0"},
      {"ftp://h/x", std::nullopt},
      {"HTTP://h/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bench_lag_stream_url(c.in), c.out) << c.in;
}

TEST(BenchLagProbe, ZeroPaddedIndex) {
  EXPECT_EQ(lag_probe_text(0), "q000z");
  EXPECT_EQ(lag_probe_text(42), "q042z");
  EXPECT_EQ(lag_probe_text(1000), "q1000z");
}

TEST(BenchLagSummary, Figures) {
  // Sorted, the samples are 10, 20, 30, 40: the median is the upper middle value, 30, the mean is
  // 25, and the header counts the 4 samples taken out of 5 asked for.
  EXPECT_EQ(lag_summary({40, 10, 30, 20}, 5),
            "\u23f1 quorvane input-lag \u00b7 keystroke\u2192echo round-trip \u00b7 4/5 samples\n"
            "  min 10.0  median 30.0  p95 40.0  max 40.0  mean 25.0  (ms)\n");
  // Figures print with one decimal, so 1.25 shows as 1.2.
  EXPECT_EQ(lag_summary({1.25}, 1),
            "\u23f1 quorvane input-lag \u00b7 keystroke\u2192echo round-trip \u00b7 1/1 samples\n"
            "  min 1.2  median 1.2  p95 1.2  max 1.2  mean 1.2  (ms)\n");
}

// A stream that echoes typed probes back as output frames.
class EchoStream : public LagStream {
 public:
  bool echo = true;
  std::vector<std::vector<std::uint8_t>> sent;
  bool closed = false;
  Read read(std::vector<std::uint8_t>& message, bool& binary) override {
    if (queue.empty()) return Read::TimedOut;
    message = queue.front();
    queue.pop_front();
    binary = true;
    return Read::Message;
  }
  // Records every frame; when echo is on and byte 1 is 'q', a probe, it queues a '{}' frame of
  // type 3 and then the probe with its type byte changed to 2, so an unrelated frame always comes
  // before the echo.
  bool send(const std::vector<std::uint8_t>& message) override {
    sent.push_back(message);
    if (echo && message.size() > 1 && message[1] == 'q') {
      std::vector<std::uint8_t> out = message;
      out[0] = 2;
      queue.push_back({3, '{', '}'});
      queue.push_back(out);
    }
    return true;
  }
  void close() override { closed = true; }
  std::deque<std::vector<std::uint8_t>> queue;
};

TEST(BenchLagProbes, ProbeThenEraseForEachSample) {
  EchoStream s;
  ::testing::internal::CaptureStdout();
  // Two samples mean four sends: a probe, five DEL bytes erasing the five probe characters, the
  // second probe with index digit '1', then its erase.
  EXPECT_EQ(run_lag_probes(s, 2), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("2/2 samples"), std::string::npos);
  ASSERT_EQ(s.sent.size(), 4u);
  EXPECT_EQ(s.sent[0], (std::vector<std::uint8_t>{1, 'q', '0', '0', '0', 'z'}));
  EXPECT_EQ(s.sent[1], (std::vector<std::uint8_t>{1, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f}));
  EXPECT_EQ(s.sent[2][4], '1');
  EXPECT_TRUE(s.closed);
}

TEST(BenchLagProbes, ZeroSamplesReportsNone) {
  EchoStream s;
  ::testing::internal::CaptureStdout();
  // With no samples nothing is typed, the no-samples text is printed, and the stream is still
  // closed.
  EXPECT_EQ(run_lag_probes(s, 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kLagNoSamples));
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(s.closed);
}

TEST(BenchLagConnect, TlsStreamIsConnectedFirst) {
  // A port nobody listens on: the connection fails, and says so.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 gets a free loopback port; closing the socket without listening leaves that
  // port refusing connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/tabs/0/ws?since=0";
  ::testing::internal::CaptureStderr();
  // The refusal is reported after the connecting line, using the system's error text, with exit
  // code 1.
  EXPECT_EQ(cmd_bench_lag(url, 1), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "bench-lag: connecting " + url + "\nbench-lag: connect failed: Connection refused\n");
}

TEST(BenchLagArgs, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--samples"}, {"u", "--samples", "x"}, {"u", "-n", "+"}, {"u", "v"}, {"-x"}, {"--samples", "3"}};
  for (const auto& words : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_bench_lag_args(words), 2);
    ::testing::internal::GetCapturedStderr();
  }
  // Over-large counts are rejected both by argument parsing and by a direct cmd_bench_lag call;
  // the largest 64-bit value is refused as too large.
  for (const char* count : {"1000001", "18446744073709551615"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_bench_lag_args(std::vector<std::string>{"ws://127.0.0.1:9/ws", "--samples", count}), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bench-lag: --samples must be at most 1000000\n") << count;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_bench_lag("ws://127.0.0.1:9/ws", static_cast<std::size_t>(std::stoull(count))), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bench-lag: --samples must be at most 1000000\n") << count;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_bench_lag_args(std::vector<std::string>{"ftp://x"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "bench-lag: URL must start with http://, https://, ws:// or wss://\n");
}

}  // namespace
}  // namespace quorvane::cli
