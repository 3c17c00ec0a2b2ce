// Bodies of streamed-body routes: fed to the route's sink piece by piece,
// never collected whole, with the buffered path's limits and refusals.
#include "listener_fixture.h"

#include "api_http/raw_format.h"

namespace quorvane::api_http {
namespace {

constexpr std::uint64_t kStreamLimit = 6 * 1024 * 1024;
constexpr std::size_t kLargestPiece = 1024 * 1024;

// What the sinks of one test saw, in order.
struct SinkLog {
  std::mutex mutex;
  std::vector<std::string> heads;   // each opened head
  std::string bytes;                // every piece, joined
  std::size_t largest_piece = 0;
  int finished = 0;
  int dropped = 0;                  // destroyed without finish
  bool fail_writes = false;
  // Called (under the mutex) by the write that brings `bytes` to `whole`.
  std::size_t whole = 0;
  std::function<void()> on_whole;
};

class RecordingSink final : public BodySink {
 public:
  explicit RecordingSink(SinkLog& log) : log_(log) {}
  ~RecordingSink() override {
    std::lock_guard lock(log_.mutex);
    if (!finished_) ++log_.dropped;
  }
  bool write(std::string_view piece) override {
    std::lock_guard lock(log_.mutex);
    if (log_.fail_writes) return false;
    log_.bytes.append(piece);
    log_.largest_piece = std::max(log_.largest_piece, piece.size());
    if (log_.on_whole && log_.bytes.size() == log_.whole) log_.on_whole();
    return true;
  }
  RawAnswer finish() override {
    std::lock_guard lock(log_.mutex);
    finished_ = true;
    ++log_.finished;
    if (log_.fail_writes) return RawAnswer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfull");
    const std::string body = std::to_string(log_.bytes.size());
    return RawAnswer("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  SinkLog& log_;
  bool finished_ = false;
};

class StreamedBodyTest : public ListenerTest {
 protected:
  // Targets under /up stream their body; /up/refuse is answered 403 before
  // its body, /up/buffered goes the buffered way.
  ListenerOptions streaming_options() {
    sinks_.bytes.reserve(kStreamLimit);
    ListenerOptions o = options();
    o.hooks.body_limit = [](std::string_view, std::string_view target) {
      return target.rfind("/up", 0) == 0 ? kStreamLimit : std::uint64_t{kGeneralBodyLimit};
    };
    o.hooks.streams_body = [](std::string_view method, std::string_view target) {
      return method == "POST" && target.rfind("/up", 0) == 0;
    };
    o.hooks.open_body_sink = [this](std::string_view raw_head, const ConnFacts&) {
      BodySinkStart start;
      {
        std::lock_guard lock(sinks_.mutex);
        sinks_.heads.emplace_back(raw_head);
      }
      if (raw_head.find(" /up/refuse ") != std::string_view::npos) {
        start.refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno";
      } else if (raw_head.find(" /up/buffered ") == std::string_view::npos) {
        start.sink = std::make_unique<RecordingSink>(sinks_);
      }
      return start;
    };
    respond_ = [](std::string_view raw) {
      return raw.find("Content-Length: " + std::to_string(kStreamLimit + 1) + "\r\n") != std::string_view::npos
                 ? std::string("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig")
                 : ok_response("ok");
    };
    return o;
  }

  // Counted bytes that differ from piece to piece.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
  }

  static std::string chunked(std::string_view body, std::size_t chunk) {
    std::string out;
    out.reserve(body.size() + (body.size() / chunk + 2) * 16);
    char size[24];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::size_t n = std::min(chunk, body.size() - at);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out.append(size).append(body.substr(at, n)).append("\r\n");
    }
    out.append("0\r\n\r\n");
    return out;
  }

  SinkLog sinks_;
};

TEST_F(StreamedBodyTest, BodiesReachTheSinkInPiecesAndInOrder) {
  start(streaming_options());
  Client c(port_);
  const std::string body = pattern(2 * kLargestPiece + 12345);
  c.send("POST /up/files?name=a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  std::string resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 201 ", 0), 0u) << resp;
  EXPECT_EQ(body_of(resp), std::to_string(body.size()));

  // A chunked body on the same connection, in chunks that straddle pieces.
  const std::string second = pattern(1500000);
  c.send("POST /up/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(second, 300001));
  resp = c.read_response();
  EXPECT_EQ(body_of(resp), std::to_string(body.size() + second.size()));
  // An empty body still finishes.
  c.send("POST /up/files HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), std::to_string(body.size() + second.size()));

  std::lock_guard lock(sinks_.mutex);
  EXPECT_TRUE(sinks_.bytes == body + second) << "bytes differ";
  EXPECT_LE(sinks_.largest_piece, kLargestPiece);
  EXPECT_EQ(sinks_.finished, 3);
  EXPECT_EQ(sinks_.dropped, 0);
  ASSERT_EQ(sinks_.heads.size(), 3u);
  EXPECT_EQ(sinks_.heads[0], "POST /up/files?name=a HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(sinks_.heads[1], "POST /up/files HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(raws().empty());
}

TEST_F(StreamedBodyTest, RefusalsComeBeforeTheBody) {
  start(streaming_options());
  {  // a small body is read and dropped: the connection goes on
    Client c(port_);
    c.send("POST /up/refuse HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body_of(c.read_response()), "no");
    c.send("GET /tabs HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "ok");
  }
  {  // a large one is never read: answered at once, then the connection closes
    Client c(port_);
    c.send("POST /up/refuse HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(kGeneralBodyLimit + 1) + "\r\n\r\n");
    const std::string all = c.read_until_close();
    EXPECT_EQ(all.rfind("HTTP/1.1 403 ", 0), 0u) << all;
    EXPECT_NE(all.find("connection: close"), std::string::npos);
  }
  {  // a route that does not stream gets its body whole, the buffered way
    Client c(port_);
    c.send("POST /up/buffered HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body_of(c.read_response()), "ok");
  }
  const auto r = raws();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "POST /up/buffered HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  std::lock_guard lock(sinks_.mutex);
  EXPECT_TRUE(sinks_.bytes.empty());
}

TEST_F(StreamedBodyTest, BodiesOverTheLimitAreDroppedAndAnswered413) {
  start(streaming_options());
  {  // declared too large: 413 from the handler, no sink opened
    Client c(port_);
    c.send("POST /up/files HTTP/1.1\r\nContent-Length: " + std::to_string(kStreamLimit + 1) + "\r\n\r\n");
    const std::string all = c.read_until_close();
    EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
  }
  {  // chunked: the sink is dropped once the limit is passed
    Client c(port_);
    c.send("POST /up/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(pattern(kStreamLimit + 1), 65536));
    const std::string resp = c.read_response();
    EXPECT_EQ(resp.rfind("HTTP/1.1 413 ", 0), 0u) << resp.substr(0, 80);
  }
  std::lock_guard lock(sinks_.mutex);
  EXPECT_EQ(sinks_.heads.size(), 1u);
  EXPECT_EQ(sinks_.finished, 0);
  EXPECT_EQ(sinks_.dropped, 1);
}

TEST_F(StreamedBodyTest, FailedWritesAreAnsweredByTheSinkAfterTheBody) {
  start(streaming_options());
  {
    std::lock_guard lock(sinks_.mutex);
    sinks_.fail_writes = true;
  }
  Client c(port_);
  c.send("POST /up/files HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + pattern(2000000));
  EXPECT_EQ(body_of(c.read_response()), "full");
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
}

TEST_F(StreamedBodyTest, BodyThatBreaksOffDropsTheSink) {
  start(streaming_options());
  {
    Client c(port_);
    c.send("POST /up/files HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + pattern(1500000));
    c.shutdown_send();
    c.read_until_close();
  }
  {
    Client c(port_);
    c.send("POST /up/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n");
    const std::string resp = c.read_response();
    EXPECT_EQ(body_of(resp), "bad body") << resp;
  }
  std::lock_guard lock(sinks_.mutex);
  EXPECT_EQ(sinks_.finished, 0);
  EXPECT_EQ(sinks_.dropped, 2);
}

// A credential revoked once the sink has the whole body, before it is
// finished: the sink is dropped, never finished (nothing is stored), and
// the client hears no success.
TEST_F(StreamedBodyTest, BodyWhoseCredentialIsRevokedBeforeItIsStoredIsDropped) {
  constexpr std::string_view kShare = "share-token";
  std::atomic<std::uint64_t> revocations{0};
  std::atomic<bool> share_live{true};
  ListenerOptions o = streaming_options();
  o.hooks.revocations = [&revocations] { return revocations.load(); };
  o.hooks.live_tokens = [&share_live, kShare] {
    std::vector<std::string> live{std::string(kMaster)};
    if (share_live) live.emplace_back(kShare);
    return live;
  };
  const std::string body = pattern(kLargestPiece + 4321);
  sinks_.whole = body.size();
  sinks_.on_whole = [&] {
    share_live = false;
    ++revocations;
  };
  start(std::move(o));
  Client c(port_);
  c.send("POST /up/files HTTP/1.1\r\nAuthorization: Bearer " + std::string(kShare) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string resp = c.read_until_close();
  EXPECT_NE(resp.rfind("HTTP/1.1 2", 0), 0u) << resp;
  stop();
  std::lock_guard lock(sinks_.mutex);
  EXPECT_EQ(sinks_.bytes.size(), body.size());
  EXPECT_EQ(sinks_.finished, 0);
  EXPECT_EQ(sinks_.dropped, 1);
}

}  // namespace
}  // namespace quorvane::api_http
