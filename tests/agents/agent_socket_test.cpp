/*
 * Tests the client side of a line-framed JSON exchange over a Unix socket. agent_socket_prompt
 * connects, reads one greeting line and sends {"kind":"prompt","text":...} on one line. It then
 * reads reply lines until a done or error frame. FakeAgent plays the peer, one connection on one
 * thread. AgentLineReader and agent_socket_read_line are tested directly over socketpairs for long
 * lines and the frame cap.
 */
#include "agents/agent_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvane::agents {
namespace {

namespace fs = std::filesystem;

// A one-connection agent: sends `greeting`, reads one line (kept in
// `received`), then sends `reply` and closes.
class FakeAgent {
 public:
  // bind and listen finish before the constructor returns, so the client's connect always finds a
  // listener.
  FakeAgent(std::string greeting, std::string reply, bool read_prompt = true) {
    std::string tmpl = (fs::temp_directory_path() / "qv-sock-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ / "s1.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    // greeting and reply are captured by value because the constructor's parameters are gone when
    // the thread runs.
    thread_ = std::thread([this, greeting, reply, read_prompt] {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      send_all(c, greeting);
      if (read_prompt) {
        char ch;
        // Reads one byte at a time and stops at the first newline, so only the prompt line is
        // kept. End of stream stops it too.
        while (::read(c, &ch, 1) == 1) {
          received_.push_back(ch);
          if (ch == '\n') break;
        }
      }
      // The reply is sent whether or not a prompt arrived.
      send_all(c, reply);
      ::close(c);
    });
  }
  // Joins before closing listen_, so the thread never touches a closed descriptor.
  ~FakeAgent() {
    thread_.join();
    ::close(listen_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }
  // Joining first makes received_ complete and free of races. The empty thread put in its place
  // keeps the destructor's join valid.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Loops over partial sends and gives up on the first error. MSG_NOSIGNAL turns a closed peer
  // into an error rather than a SIGPIPE.
  static void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  fs::path dir_, path_;
  int listen_ = -1;
  std::string received_;
  std::thread thread_;
};

// Progress frames, blank lines and non-object JSON are skipped, and the first done frame wins. A
// done frame with no text or non-string text gives "". An error frame with no message gives
// "(unknown)". An unknown kind such as "DONE" is skipped, so end of stream follows.
TEST(AgentSocket, RepliesDecideTheCall) {
  const struct {
    std::string reply;
    bool ok;
    std::string text;  // answer, or error text (or its prefix for malformed frames)
  } cases[] = {
      {"{\"kind\":\"progress\"}\n  \n[1]\n\"s\"\n{\"kind\":\"done\",\"text\":\"ok\"}\n{\"kind\":\"done\",\"text\":\"later\"}\n",
       true, "ok"},
      {"{\"kind\":\"done\"}\n", true, ""},
      {"{\"kind\":\"done\",\"text\":5}\n", true, ""},
      {"{\"kind\":\"done\",\"text\":\"no line feed\"}", true, "no line feed"},
      {"{\"kind\":\"error\",\"message\":\"busy\"}\n", false, "busy"},
      {"{\"kind\":\"error\"}\n", false, "(unknown)"},
      {"{\"kind\":\"DONE\",\"text\":\"x\"}\n", false, "agent closed connection before replying"},
      {"", false, "agent closed connection before replying"},
      {"plain words\n", false, "malformed frame: "},
  };
  for (const auto& c : cases) {
    FakeAgent agent("{\"hello\":1}\n", c.reply);
    auto r = agent_socket_prompt(agent.path(), "hi");
    ASSERT_EQ(r.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.text)) << r.error().message;
      EXPECT_GT(r.error().message.size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().message, c.text);
    }
    // Every case must send the same prompt bytes, whatever the reply.
    EXPECT_EQ(agent.received(), "{\"kind\":\"prompt\",\"text\":\"hi\"}\n");
  }
}

// The greeting does not need to be JSON. Quote, backslash and newline in the prompt are escaped,
// so the frame stays on one line.
TEST(AgentSocket, PromptEscapedOnOneLine) {
  FakeAgent agent("greeting\n", "{\"kind\":\"done\",\"text\":\"\"}\n");
  ASSERT_TRUE(agent_socket_prompt(agent.path(), "a \"q\" \\ b\nc"));
  EXPECT_EQ(agent.received(), "{\"kind\":\"prompt\",\"text\":\"a \\\"q\\\" \\\\ b\\nc\"}\n");
}

TEST(AgentSocket, ConnectFailuresNameThePath) {
  // 108 bytes fills sun_path on Linux with no room for the terminating NUL. The path with an
  // embedded NUL and the missing directory fail too, and each error starts with "connect <path>:
  // ".
  const std::string long_path = "/tmp/" + std::string(103, 'x');  // 108 bytes
  ASSERT_EQ(long_path.size(), 108u);
  for (const std::string& p : {long_path, std::string("/tmp/a\0b", 8), std::string("/nonexistent/qv.sock")}) {
    auto r = agent_socket_prompt(p, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("connect " + p + ": ")) << r.error().message;
  }
}

TEST(AgentSocket, SilentAgentEndsWithAReadError) {
  FakeAgent agent("greeting\n", "", true);
  // The fake closes after reading; a short receive timeout on a stalled
  // greeting is tested with a listener that never accepts.
  std::string tmpl = (fs::temp_directory_path() / "qv-sock-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path path = dir / "stall.sock";
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  // The connection sits in the backlog but is never accepted, so the greeting read fails after the
  // first timeout, 100 ms.
  auto r = agent_socket_prompt(path, "x", AgentSocketTimeouts{std::chrono::milliseconds(100), std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("read greeting: ")) << r.error().message;
  ::close(l);
  fs::remove_all(dir);
  // The fake agent reads the prompt and closes with an empty reply, which gives the closed-early
  // error.
  EXPECT_TRUE(agent_socket_prompt(agent.path(), "y").error().message == kAgentClosedEarly);
}

// The first line spans several buffer fills. "\r" is kept in the line. A last line without a
// newline is returned. After that, an empty result marks the end.
TEST(AgentLineReader, LongLinesAndTheFrameCap) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string big(3 * kAgentReadBuffer + 5, 'x');
  std::thread w([&] {
    const std::string data = big + "\nshort\r\nlast";
    (void)::write(sv[1], data.data(), data.size());
    ::close(sv[1]);
  });
  AgentLineReader reader(sv[0]);
  EXPECT_EQ(**reader.next(), big);
  EXPECT_EQ(**reader.next(), "short\r");
  EXPECT_EQ(**reader.next(), "last");
  EXPECT_FALSE(*reader.next());
  w.join();
  ::close(sv[0]);
}

// The writer sends more than kAgentMaxFrameBytes in 1 MiB chunks with no newline, so the reader
// fails rather than growing its buffer without limit.
TEST(AgentLineReader, FrameOverTheCapEndsTheRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread w([&] {
    const std::string chunk(1024 * 1024, 'x');
    for (std::size_t sent = 0; sent <= kAgentMaxFrameBytes;) {
      const ssize_t n = ::send(sv[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(sv[1]);
  });
  AgentLineReader reader(sv[0]);
  auto line = agent_socket_read_line(reader);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "read: frame longer than 64 MiB");
  ::close(sv[0]);
  // The reader's end is closed before the join, so a writer blocked in send fails and leaves its
  // loop.
  w.join();
}

// Unknown, missing or non-string kinds parse to kSkip. Trailing text after the object is a parse
// error.
TEST(AgentSocket, ParseReplyTable) {
  EXPECT_EQ(agent_socket_parse_reply("{\"kind\":\"x\"}")->kind, AgentReply::Kind::kSkip);
  EXPECT_EQ(agent_socket_parse_reply("{}")->kind, AgentReply::Kind::kSkip);
  EXPECT_EQ(agent_socket_parse_reply("{\"kind\":7,\"text\":\"t\"}")->kind, AgentReply::Kind::kSkip);
  EXPECT_FALSE(agent_socket_parse_reply("{\"kind\":\"done\"} x"));
}

}  // namespace
}  // namespace quorvane::agents
