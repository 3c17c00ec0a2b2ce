// The HTTP/2 glue driven through a loopback socket pair: the server side is
// the module's HTTP/2 server on its own runtime, the client an nghttp2
// client session over a blocking socket.
#include <nghttp2/nghttp2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "api_http/detail/server.h"
#include "api_http/raw_format.h"

namespace quorvane::api_http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kRelayToken = "fedcba9876543210fedcba9876543210";

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;
  bool reset = false;  // the server sent RST_STREAM

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// A blocking nghttp2 client over one socket.
class H2Client {
 public:
  explicit H2Client(int fd, std::uint32_t window = 65535) : fd_(fd) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
                std::size_t vl, std::uint8_t, void* u) {
          auto& r = static_cast<H2Client*>(u)->replies_[f->hd.stream_id];
          const std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") r.status = std::stoi(value);
          else r.headers.emplace_back(name, value);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* u) {
          static_cast<H2Client*>(u)->replies_[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
          auto& r = static_cast<H2Client*>(u)->replies_[id];
          r.closed = true;
          r.close_code = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<H2Client*>(u);
      if (f->hd.type == NGHTTP2_GOAWAY) self->goaway_ = static_cast<int>(f->goaway.error_code);
      if (f->hd.type == NGHTTP2_RST_STREAM) self->replies_[f->hd.stream_id].reset = true;
      if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) self->settings_seen_ = true;
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string* body = nullptr, bool keep_open = false) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "example.test"}};
    for (auto& h : headers) all.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    if (body) {
      body_ = body;
      body_sent_ = 0;
      prd.source.ptr = this;
      prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                             nghttp2_data_source* src, void*) -> ssize_t {
        auto* self = static_cast<H2Client*>(src->ptr);
        const std::size_t n = std::min(len, self->body_->size() - self->body_sent_);
        std::memcpy(buf, self->body_->data() + self->body_sent_, n);
        self->body_sent_ += n;
        if (self->body_sent_ == self->body_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
    }
    if (keep_open) {
      // A body that never comes: the request stays open.
      prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                             nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    }
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body || keep_open ? &prd : nullptr,
                                  nullptr);
  }

  // A request whose body is given piece by piece (feed).
  std::int32_t request_fed(const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "example.test"}};
    for (auto& h : headers) all.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto fed = std::make_unique<Fed>();
    nghttp2_data_provider prd{};
    prd.source.ptr = fed.get();
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                           nghttp2_data_source* src, void*) -> ssize_t {
      auto* f = static_cast<Fed*>(src->ptr);
      const std::size_t n = std::min(len, f->bytes.size() - f->sent);
      std::memcpy(buf, f->bytes.data() + f->sent, n);
      f->sent += n;
      if (f->sent == f->bytes.size()) {
        if (f->ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0) return NGHTTP2_ERR_DEFERRED;
      }
      return static_cast<ssize_t>(n);
    };
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
    fed_[id] = std::move(fed);
    return id;
  }
  // More body for a request_fed stream; `end` ends it.
  void feed(std::int32_t id, const std::string& bytes, bool end) {
    Fed& f = *fed_[id];
    f.bytes += bytes;
    f.ended = end;
    nghttp2_session_resume_data(session_, id);
  }
  // All of a request_fed body was framed.
  bool fed_out(std::int32_t id) { return fed_[id]->sent == fed_[id]->bytes.size(); }

  // Sends what the session has to send in one write, so that the server
  // reads a request head and the start of its body together.
  void flush_together() {
    std::string all;
    const std::uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) all.append(reinterpret_cast<const char*>(data), n);
    ::send(fd_, all.data(), all.size(), MSG_NOSIGNAL);
  }

  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  // Gives back `n` bytes of connection window that the server's replies
  // took.
  void return_window(std::int32_t n) { nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, n); }
  // Gives the server a connection window of `size` bytes.
  void open_connection_window(std::int32_t size) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
  }
  // Sends what the session has to send, reading nothing.
  void flush() {
    const std::uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      ::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  }

  // Sends bytes past the session (for probes that break the protocol).
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Runs the exchange until `done` holds; false after 10 s (a safety net,
  // not a timing check) or when the connection ends first.
  template <class Pred>
  bool run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        ::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done()) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const auto got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        closed_ = true;
        return done();
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(got));
    }
    return false;
  }

  Reply& reply(std::int32_t id) { return replies_[id]; }
  int goaway() const { return goaway_; }
  bool settings_seen() const { return settings_seen_; }
  // The concurrent streams the server offers.
  std::uint32_t offered_streams() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  // The server closed the connection.
  bool closed() const { return closed_; }

 private:
  struct Fed {
    std::string bytes;
    std::size_t sent = 0;
    bool ended = false;
  };

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::map<std::int32_t, std::unique_ptr<Fed>> fed_;
  const std::string* body_ = nullptr;
  std::size_t body_sent_ = 0;
  int goaway_ = -1;
  bool settings_seen_ = false;
  bool closed_ = false;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const auto n = payload.size();
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(stream >> s));
  return out + payload;
}

class Http2Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.handler = [this](std::string_view raw, const ConnFacts&) -> RawAnswer {
      {
        std::lock_guard lock(mu_);
        raws_.emplace_back(raw);
      }
      return respond_ ? respond_(raw) : RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
    hooks_.relay.relay_token = [] { return std::string(kRelayToken); };
    hooks_.relay.egress_role = [] { return false; };
  }

  // The server's runtime and one connection to it.
  void start() {
    start_server();
    fd_ = connect();
  }

  void start_server() {
    services_.emplace(hooks_, 8, 100, std::chrono::milliseconds(30'000));
    if (tune_) tune_(*services_);
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // A new client connection, served by the HTTP/2 server (or the HTTP/1.1
  // one) until it ends; `ended` (when given) is set then. The socket is
  // closed at tear-down.
  int connect(std::atomic<bool>* ended = nullptr, int receive_buffer = 0, bool http1 = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor_->local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    tcp::socket server = acceptor_->accept();
    asio::co_spawn(
        ioc_,
        [this, ended, http1, s = std::move(server)]() mutable -> asio::awaitable<void> {
          boost::beast::tcp_stream stream(std::move(s));
          const ApiConnContext ctx{};
          if (http1) {
            co_await detail::serve_api_connection(std::move(stream), ctx, false, *services_);
          } else {
            co_await detail::serve_http2(stream, ctx, *services_);
          }
          if (ended) *ended = true;
        },
        asio::detached);
    fds_.push_back(fd);
    return fd;
  }

  void TearDown() override {
    release_ = true;
    cv_.notify_all();
    for (const int fd : fds_) ::close(fd);
    work_.reset();
    if (thread_.joinable()) {
      // Stopped as the listener stops its runtime: timers that outlive the
      // connections (the memory hand-back after a burst) would keep it
      // running for a minute.
      ioc_.stop();
      thread_.join();
    }
    if (services_) services_->pool.shutdown();
  }

  std::vector<std::string> raws() {
    std::lock_guard lock(mu_);
    return raws_;
  }

  ApiHooks hooks_;
  std::function<RawAnswer(std::string_view)> respond_;
  // Changes the listener's settings before the server starts.
  std::function<void(detail::ListenerServices&)> tune_;
  // A budget of the test's own (set by `tune_`); outlives the runtime.
  std::optional<ReplyBudget> budget_;
  std::optional<detail::ListenerServices> services_;
  asio::io_context ioc_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::vector<int> fds_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::vector<std::string> raws_;
};

TEST_F(Http2Glue, RequestHandOffAndReplyHeaders) {
  respond_ = [](std::string_view) {
    return RawAnswer(
        "HTTP/1.1 201 Created\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n"
        "Upgrade: h2c\r\nProxy-Connection: x\r\nX-Thing: A\r\nContent-Length: 99\r\n\r\nhello");
  };
  start();
  H2Client c(fd_);
  const auto get = c.request("GET", "/tabs?lines=5", {{"accept", "a"}, {"x-other", "1"}, {"accept", "b"}});
  const auto with_host = c.request("GET", "/x", {{"host", "h.example"}});
  const auto head = c.request("HEAD", "/tabs");
  ASSERT_TRUE(c.run_until([&] { return c.reply(get).closed && c.reply(with_host).closed && c.reply(head).closed; }));

  const Reply& r = c.reply(get);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  ASSERT_NE(r.header("content-length"), nullptr);
  EXPECT_EQ(*r.header("content-length"), "5");
  ASSERT_NE(r.header("x-thing"), nullptr);
  EXPECT_NE(r.header("date"), nullptr);
  for (const char* gone : {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
    EXPECT_EQ(r.header(gone), nullptr) << gone;
  }
  EXPECT_EQ(c.reply(head).status, 201);
  EXPECT_EQ(c.reply(head).body, "");
  EXPECT_EQ(*c.reply(head).header("content-length"), "99");  // HEAD keeps the handler's length

  const auto seen = raws();
  auto find = [&](std::string_view prefix) {
    for (const auto& raw : seen) {
      if (raw.starts_with(prefix)) return raw;
    }
    return std::string();
  };
  EXPECT_EQ(find("GET /tabs?lines=5 "),
            "GET /tabs?lines=5 HTTP/1.1\r\naccept: a\r\naccept: b\r\nx-other: 1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(find("GET /x "), "GET /x HTTP/1.1\r\nhost: h.example\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Http2Glue, BodiesPastBothWindowsAndOverTheLimit) {
  respond_ = [](std::string_view raw) {
    const auto head_end = raw.find("\r\n\r\n");
    const auto cl = raw.find("Content-Length: ");
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Len: " +
                     std::string(raw.substr(cl + 16, head_end - cl - 16)) + "\r\nX-Got: " +
                     std::to_string(raw.size() - head_end - 4) + "\r\n\r\n");
  };
  start();
  H2Client c(fd_);
  const std::string big(3'000'000, 'b');
  const std::string over(kGeneralBodyLimit + 1, 'o');
  const auto a = c.request("POST", "/upload", {}, &big);
  ASSERT_TRUE(c.run_until([&] { return c.reply(a).closed; }));
  EXPECT_EQ(c.reply(a).status, 200);
  EXPECT_EQ(*c.reply(a).header("x-len"), "3000000");
  EXPECT_EQ(*c.reply(a).header("x-got"), "3000000");
  // Over the limit: the handler sees the limit + 1 and no body bytes.
  const auto b = c.request("POST", "/upload", {}, &over);
  ASSERT_TRUE(c.run_until([&] { return c.reply(b).closed; }));
  EXPECT_EQ(*c.reply(b).header("x-len"), std::to_string(kGeneralBodyLimit + 1));
  EXPECT_EQ(*c.reply(b).header("x-got"), "0");
}

// A body that comes through a pipe goes out as it comes, within the peer's
// windows; a source that ends early or stalls past its bound resets the
// stream after what came, never other bytes, and the connection goes on.
TEST_F(Http2Glue, PipedBodyInPieces) {
  std::string content;
  for (int i = 0; content.size() < 2'600'000; ++i) content += std::to_string(i) + ",";
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::mutex mu;
  std::vector<std::thread> feeders;
  // However the test ends, the stalled feeder is let go and every feeder
  // joined.
  struct Joined {
    std::promise<void>& let_go;
    std::mutex& mu;
    std::vector<std::thread>& feeders;
    ~Joined() {
      try {
        let_go.set_value();
      } catch (const std::future_error&) {
      }
      std::lock_guard<std::mutex> g(mu);
      for (std::thread& t : feeders) t.join();
    }
  } joined{let_go, mu, feeders};
  respond_ = [&](std::string_view raw) {
    const bool stall = raw.find(" /stall ") != std::string_view::npos;
    const bool early = raw.find(" /early ") != std::string_view::npos;
    RawAnswer a("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    (void)::fcntl(p[0], F_SETFL, O_NONBLOCK);
    a.file = std::make_shared<lib::FileBody>();
    a.file->fd = lib::UniqueFd(p[0]);
    a.file->length = content.size();
    a.file->stall = std::chrono::milliseconds(300);
    const std::size_t feed = stall || early ? content.size() / 2 : content.size();
    std::lock_guard<std::mutex> g(mu);
    feeders.emplace_back([w = p[1], &content, feed, stall, released] {
      std::string_view rest(content.data(), feed);
      while (!rest.empty()) {
        const ssize_t put = ::write(w, rest.data(), std::min<std::size_t>(rest.size(), 50'000));
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
      if (stall) released.wait();
      ::close(w);
    });
    return a;
  };
  start();
  H2Client c(fd_, 1 << 20);
  const auto id = c.request("GET", "/file");
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  EXPECT_EQ(c.reply(id).status, 200);
  EXPECT_EQ(c.reply(id).body.size(), content.size());
  EXPECT_TRUE(c.reply(id).body == content);
  EXPECT_FALSE(c.reply(id).reset);
  for (const std::string path : {"/early", "/stall"}) {
    SCOPED_TRACE(path);
    const auto cut = c.request("GET", path);
    ASSERT_TRUE(c.run_until([&] { return c.reply(cut).closed; }));
    EXPECT_TRUE(c.reply(cut).reset);
    EXPECT_EQ(c.reply(cut).body.size(), content.size() / 2);
    EXPECT_TRUE(content.compare(0, c.reply(cut).body.size(), c.reply(cut).body) == 0);
  }
  // The connection still answers.
  const auto again = c.request("GET", "/file");
  ASSERT_TRUE(c.run_until([&] { return c.reply(again).closed; }));
  EXPECT_TRUE(c.reply(again).body == content);
}

TEST_F(Http2Glue, RelayedBodyStreamsAndAResetReleasesTheForwarder) {
  std::atomic<bool> saw_gone{false};
  std::atomic<bool> forwarder_done{false};
  hooks_.relay.forward = [&](RelayForwardRequest req, RelayReplySink& sink) {
    sink.head(200, std::string("text/event-stream"));
    if (req.forward_target.starts_with("/short")) {
      for (const char* piece : {"one,", "two,", "three"}) sink.chunk(piece);
    } else {
      // Endless until the client goes away.
      while (sink.chunk(std::string(8192, 'r'))) {
      }
      saw_gone = true;
    }
    forwarder_done = true;
  };
  start();
  H2Client c(fd_);
  const std::vector<std::pair<std::string, std::string>> auth = {{"x-api-key", kRelayToken}};
  const auto s = c.request("GET", "/relay/anthropic/short", auth);
  ASSERT_TRUE(c.run_until([&] { return c.reply(s).closed; }));
  EXPECT_EQ(c.reply(s).status, 200);
  EXPECT_EQ(c.reply(s).body, "one,two,three");
  EXPECT_EQ(*c.reply(s).header("content-type"), "text/event-stream");
  EXPECT_EQ(c.reply(s).header("content-length"), nullptr);

  forwarder_done = false;
  const auto endless = c.request("GET", "/relay/anthropic/endless", auth);
  ASSERT_TRUE(c.run_until([&] { return c.reply(endless).body.size() > 20000; }));
  c.reset(endless);
  ASSERT_TRUE(c.run_until([&] { return forwarder_done.load(); }));
  EXPECT_TRUE(saw_gone.load());
  // The connection goes on.
  const auto after = c.request("GET", "/tabs");
  ASSERT_TRUE(c.run_until([&] { return c.reply(after).closed; }));
  EXPECT_EQ(c.reply(after).status, 200);
}

TEST_F(Http2Glue, DataPastTheWindowEndsTheConnection) {
  // The credential check of a large upload is held, so nothing of the body
  // is taken yet: the peer may send one window and no more.
  hooks_.body_limit = [](std::string_view, std::string_view) { return std::uint64_t{100} << 20; };
  hooks_.check_head = [this](std::string_view, const ConnFacts&) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return release_; });
    return HeadVerdict{{}, CredentialClass::ReadOnly};
  };
  start();
  H2Client c(fd_);
  const auto id = c.request("POST", "/files", {{"content-length", std::to_string(50u << 20)}}, nullptr, true);
  ASSERT_TRUE(c.run_until([&] { return c.settings_seen(); }));
  std::string data;
  const std::string piece(16384, 'd');
  for (int i = 0; i < 65; ++i) data += frame(0 /*DATA*/, 0, static_cast<std::uint32_t>(id), piece);
  c.send_raw(data);
  ASSERT_TRUE(c.run_until([&] { return c.goaway() >= 0; }));
  EXPECT_EQ(c.goaway(), NGHTTP2_FLOW_CONTROL_ERROR);
  {
    std::lock_guard lock(mu_);
    release_ = true;
  }
  cv_.notify_all();
}

TEST_F(Http2Glue, UnusableReplyIs500) {
  respond_ = [](std::string_view) { return RawAnswer("HTTP/1.1 101 Switching Protocols\r\n\r\n"); };
  start();
  H2Client c(fd_);
  const auto id = c.request("GET", "/x");
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  EXPECT_EQ(c.reply(id).status, 500);
}

// Waits for `flag` (a safety net of 10 s, not a timing check).
bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}
template <class Pred>
bool wait_for(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Clients that hold on: with the clocks shortened, each connection below is
// ended by the server by itself, and new connections are served as before.
TEST_F(Http2Glue, ClientsThatHoldOnAreLetGo) {
  const std::string constant(1 << 20, 'C');
  respond_ = [this, &constant](std::string_view raw) {
    if (raw.starts_with("GET /slow ")) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return release_; });
    }
    if (raw.starts_with("GET /constant ")) {
      RawAnswer a("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(constant.size()) + "\r\n\r\n");
      a.shared = lib::SharedBody{constant, nullptr};
      return a;
    }
    if (raw.starts_with("GET /own ")) {
      return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'o'));
    }
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  tune_ = [](detail::ListenerServices& s) {
    s.idle_timeout = 300ms;
    s.write_timeout = 300ms;
    s.body_timeout = 300ms;
    s.max_held_reply_bytes = 1 << 20;
  };
  start_server();

  constexpr std::uint32_t kNoCode = 0xffffffff;
  using Act = std::function<void(H2Client&, std::vector<std::int32_t>&)>;
  const auto requests = [](const char* path, int n) -> Act {
    return [path, n](H2Client& c, std::vector<std::int32_t>& ids) {
      for (int i = 0; i < n; ++i) ids.push_back(c.request("GET", path));
    };
  };
  struct Case {
    std::string name;
    std::uint32_t window;  // the client's initial stream window
    Act act;
    int status;                // of each stream's reply (0: none, -1: not checked)
    std::uint32_t reset_code;  // each stream closes with it (kNoCode: not checked)
    int goaway;                // the code of the server's GOAWAY
  } cases[] = {
      {"idle after the preface", 65535, [](H2Client&, std::vector<std::int32_t>&) {}, 0, kNoCode, NGHTTP2_NO_ERROR},
      {"pings keep nothing alive", 65535,
       [](H2Client& c, std::vector<std::int32_t>&) {
         auto last = std::chrono::steady_clock::now();
         c.run_until([&] {
           if (std::chrono::steady_clock::now() - last > 100ms) {
             c.ping();
             last = std::chrono::steady_clock::now();
           }
           return c.goaway() >= 0;
         });
       },
       0, kNoCode, NGHTTP2_NO_ERROR},
      {"zero window, constant body", 0, requests("/constant", 3), 200, NGHTTP2_CANCEL, NGHTTP2_NO_ERROR},
      {"zero window, bodies of its own", 0, requests("/own", 3), 200, NGHTTP2_CANCEL, NGHTTP2_NO_ERROR},
      {"zero window, more held than allowed", 0, requests("/own", 20), -1, kNoCode, NGHTTP2_ENHANCE_YOUR_CALM},
      {"a body that never finishes", 65535,
       [](H2Client& c, std::vector<std::int32_t>& ids) {
         ids.push_back(c.request("POST", "/tabs", {{"content-length", "1000"}}, nullptr, true));
       },
       400, NGHTTP2_NO_ERROR, NGHTTP2_NO_ERROR},
      {"a header block never completed beside a slow request", 65535,
       [](H2Client& c, std::vector<std::int32_t>& ids) {
         ids.push_back(c.request("GET", "/slow"));
         ASSERT_TRUE(c.run_until([&] { return c.settings_seen(); }));
         c.send_raw(frame(1 /*HEADERS*/, 0, 3, std::string("\x82", 1)));  // no END_HEADERS
       },
       0, kNoCode, NGHTTP2_NO_ERROR},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> ended{false};
    H2Client c(connect(&ended), k.window);
    std::vector<std::int32_t> ids;
    k.act(c, ids);
    ASSERT_TRUE(c.run_until([&] { return c.closed(); }));
    EXPECT_EQ(c.goaway(), k.goaway);
    for (const auto id : ids) {
      if (k.status >= 0) {
        EXPECT_EQ(c.reply(id).status, k.status) << id;
      }
      EXPECT_TRUE(c.reply(id).body.size() < 1000) << id;
      if (k.reset_code != kNoCode) {
        EXPECT_TRUE(c.reply(id).closed) << id;
        EXPECT_EQ(c.reply(id).close_code, k.reset_code) << id;
      }
    }
    EXPECT_TRUE(wait_for(ended));
  }
  // A client that takes its replies is served in full.
  H2Client c(connect(), 1 << 20);
  c.open_connection_window(1 << 24);
  const auto id = c.request("GET", "/constant");
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  EXPECT_EQ(c.reply(id).status, 200);
  EXPECT_TRUE(c.reply(id).body == constant);
}

// A peer that reads nothing at all: the server's writes stop making
// progress and the connection is cut.
TEST_F(Http2Glue, PeerThatReadsNothingIsCut) {
  const std::string constant(8 << 20, 'C');
  respond_ = [&constant](std::string_view) {
    RawAnswer a("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(constant.size()) + "\r\n\r\n");
    a.shared = lib::SharedBody{constant, nullptr};
    return a;
  };
  tune_ = [](detail::ListenerServices& s) { s.write_timeout = 300ms; };
  start_server();
  std::atomic<bool> ended{false};
  H2Client c(connect(&ended, 4096), 0x7fffffff);
  c.open_connection_window(0x7fffffff);
  c.request("GET", "/constant");
  c.flush();
  EXPECT_TRUE(wait_for(ended));
}

// Many connections share one budget for what their replies hold: once a
// class's share is reached new streams are refused, the connection holding
// the most without progress is closed to make room, and strangers never
// take what an authenticated client needs.
TEST_F(Http2Glue, StreamsBeyondTheSharedBudgetAreRefused) {
  constexpr std::size_t kBody = 1000;
  const std::string page(kBody, 'p');
  hooks_.master_token = [] { return std::string("sekrit"); };
  respond_ = [&page](std::string_view raw) {
    // Strangers get a constant page, shared; the owner a body of its own.
    if (raw.find("Bearer sekrit") == std::string_view::npos) {
      RawAnswer a("HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000\r\n\r\n");
      a.shared = lib::SharedBody{page, nullptr};
      return a;
    }
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(kBody, 'b'));
  };
  // Four open streams of strangers at most, sixteen streams' cost in all.
  budget_.emplace(ReplyBudgetLimits{16 * kStreamCost, 4 * kStreamCost + 100, 8 * kStreamCost});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start_server();
  const auto finished = [](H2Client& c, const std::vector<std::int32_t>& ids) {
    return c.run_until([&] {
      for (const auto id : ids) {
        if (!c.reply(id).closed && c.reply(id).status == 0) return false;
      }
      return true;
    });
  };

  // A connection is offered the streams the budget can carry.
  H2Client owner(connect(), 1 << 20);
  ASSERT_TRUE(owner.run_until([&] { return owner.settings_seen(); }));
  EXPECT_EQ(owner.offered_streams(), 16u);

  // A stranger that takes nothing fills the strangers' share; its streams
  // past it are refused. Its token is refused, so it counts with strangers
  // once answered, though it claimed more.
  std::atomic<bool> hog_ended{false};
  H2Client hog(connect(&hog_ended), 0);
  std::vector<std::int32_t> hog_ids;
  for (int i = 0; i < 6; ++i) hog_ids.push_back(hog.request("GET", "/tabs", {{"authorization", "Bearer nope"}}));
  ASSERT_TRUE(finished(hog, hog_ids));
  int refused = 0;
  for (const auto id : hog_ids) {
    if (hog.reply(id).close_code == NGHTTP2_REFUSED_STREAM) ++refused;
    else EXPECT_EQ(hog.reply(id).status, 401) << id;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(budget_->used(CredentialClass::None), 4 * kStreamCost);

  // The owner is served meanwhile, in full.
  const auto owned = owner.request("GET", "/tabs", {{"authorization", "Bearer sekrit"}});
  ASSERT_TRUE(owner.run_until([&] { return owner.reply(owned).closed; }));
  EXPECT_EQ(owner.reply(owned).status, 200);
  EXPECT_EQ(owner.reply(owned).body.size(), kBody);

  // Once the hog has gone without progress for a while, another stranger's
  // refused stream closes it, and a retry fits.
  std::this_thread::sleep_for(kNoProgressGrace + 100ms);
  H2Client next(connect(), 1 << 20);
  const auto first = next.request("GET", "/tabs");
  ASSERT_TRUE(next.run_until([&] { return next.reply(first).closed; }));
  EXPECT_EQ(next.reply(first).close_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_TRUE(wait_for(hog_ended));
  const auto retry = next.request("GET", "/tabs");
  ASSERT_TRUE(next.run_until([&] { return next.reply(retry).closed; }));
  EXPECT_EQ(next.reply(retry).status, 401);
  EXPECT_EQ(next.reply(retry).body, page);
  EXPECT_TRUE(wait_for([&] { return budget_->used() == 0; }));

  // The squeeze over, the connection offered fewer streams at its refusal
  // is offered again what the budget carries once it is idle.
  EXPECT_TRUE(next.run_until([&] { return next.offered_streams() == 16u; }));
}

// HTTP/1.1 replies count against the same budget: a stranger's reply that
// does not fit is dropped and its connection closed, while the owner's is
// served in full.
TEST_F(Http2Glue, Http1ReplyBeyondTheBudgetIsDropped) {
  constexpr std::size_t kBody = 8000;
  hooks_.master_token = [] { return std::string("sekrit"); };
  respond_ = [](std::string_view) {
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + std::string(kBody, 'b'));
  };
  // Strangers may hold two streams' cost: less than one such reply.
  budget_.emplace(ReplyBudgetLimits{16 * kStreamCost, 2 * kStreamCost, 8 * kStreamCost});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start_server();
  const auto exchange = [this](const std::string& request) {
    const int fd = connect(nullptr, 0, true);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char chunk[16384];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {  // a safety net, not a timing check
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(exchange("GET /tabs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "");
  const std::string owned =
      exchange("GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer sekrit\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(owned.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << owned.substr(0, 80);
  EXPECT_EQ(owned.substr(owned.find("\r\n\r\n") + 4), std::string(kBody, 'b'));
  EXPECT_TRUE(wait_for([&] { return budget_->used() == 0; }));
}

// A request's body is kept only once its head's credential holds: a
// stranger's stream is answered without its body, and what arrives before
// the check counts as a stranger's, so past that share it waits unread; a
// static file's body is dropped; the owner's body of the same size goes
// through.
TEST_F(Http2Glue, BodiesWaitForTheCredential) {
  hooks_.master_token = [] { return std::string("sekrit"); };
  hooks_.check_head = [this](std::string_view raw_head, const ConnFacts&) {
    if (raw_head.find("x-slow: 1") != std::string_view::npos) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return release_; });
    }
    HeadVerdict verdict;
    if (!raw_head.starts_with("GET /robots.txt ")) {
      verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope";
    }
    return verdict;
  };
  // Strangers may hold a quarter of one stream window.
  budget_.emplace(ReplyBudgetLimits{64u << 20, 256u << 10, 32u << 20});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start();
  H2Client c(fd_);
  const std::string big(4000000, 'b');
  const auto closed = [&c](std::int32_t id) { return c.run_until([&] { return c.reply(id).closed; }); };

  // The check is let go once the strangers' share is nearly full: the rest
  // waits unread, and the stranger gets its answer.
  const auto slow = c.request("POST", "/tabs/0/input", {{"content-length", "4000000"}, {"x-slow", "1"}}, &big);
  std::thread releaser([this] {
    wait_for([this] { return budget_->used(CredentialClass::None) + 16384 + kStreamCost > (256u << 10); });
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  });
  const bool slow_closed = closed(slow);
  releaser.join();
  ASSERT_TRUE(slow_closed);
  EXPECT_EQ(c.reply(slow).status, 401);
  EXPECT_EQ(c.reply(slow).body, "nope");
  EXPECT_FALSE(c.reply(slow).reset);

  const auto stranger = c.request("POST", "/tabs/0/input", {{"content-length", "4000000"}}, &big);
  ASSERT_TRUE(closed(stranger));
  EXPECT_EQ(c.reply(stranger).status, 401);
  EXPECT_EQ(c.reply(stranger).body, "nope");

  const std::string hello = "hello";
  const auto asset = c.request("GET", "/robots.txt", {{"content-length", "5"}}, &hello);
  ASSERT_TRUE(closed(asset));
  EXPECT_EQ(c.reply(asset).status, 200);

  const auto owner =
      c.request("POST", "/tabs/0/input", {{"content-length", "4000000"}, {"authorization", "Bearer sekrit"}}, &big);
  ASSERT_TRUE(closed(owner));
  EXPECT_EQ(c.reply(owner).status, 200);

  const auto seen = raws();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /robots.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(seen[1] == "POST /tabs/0/input HTTP/1.1\r\nauthorization: Bearer sekrit\r\nContent-Length: 4000000\r\n\r\n" + big);
  EXPECT_TRUE(wait_for([&] { return budget_->used() == 0; }));
}

// A body whose head passes counts under its credential from its first byte:
// while strangers hold their whole share of the budget, a share-token
// holder's bodies go through, also when their first bytes arrive with the
// head, before its verdict.
TEST_F(Http2Glue, CredentialedBodiesPassWhileStrangersHoldTheirShare) {
  hooks_.master_token = [] { return std::string("sekrit"); };
  hooks_.check_head = [](std::string_view raw_head, const ConnFacts&) {
    HeadVerdict verdict;
    if (raw_head.find("token=sharetok ") != std::string_view::npos) {
      verdict.credential = CredentialClass::ReadOnly;
    } else {
      verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope";
    }
    return verdict;
  };
  budget_.emplace(ReplyBudgetLimits{64u << 20, 1u << 20, 32u << 20});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start();
  // The strangers' whole share is taken.
  ASSERT_TRUE(budget_->try_reserve(CredentialClass::None, 1u << 20));
  H2Client c(fd_);
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {{"one byte", 1}, {"one frame", 8000}, {"three windows", 3000000}};
  for (const auto& k : cases) {
    const std::string body(k.size, 'u');
    const auto id =
        c.request("POST", "/tabs/0/input?token=sharetok", {{"content-length", std::to_string(k.size)}}, &body);
    c.flush_together();
    ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; })) << k.name;
    EXPECT_EQ(c.reply(id).status, 200) << k.name;
    EXPECT_FALSE(c.reply(id).reset) << k.name;
    const auto seen = raws();
    ASSERT_FALSE(seen.empty()) << k.name;
    EXPECT_EQ(seen.back().size() - seen.back().find("\r\n\r\n") - 4, k.size) << k.name;
  }
  budget_->release(CredentialClass::None, 1u << 20);
  EXPECT_TRUE(wait_for([&] { return budget_->used() == 0; }));
}

// A request answered before all of its body was sent keeps its stream open
// for the rest: a client that sends its whole body before it looks at the
// answer (as common clients do) gets the answer and no reset.
TEST_F(Http2Glue, RefusalsReachAClientStillSending) {
  hooks_.master_token = [] { return std::string("sekrit"); };
  hooks_.check_head = [](std::string_view raw_head, const ConnFacts&) {
    HeadVerdict verdict;
    if (raw_head.find("token=rotok ") != std::string_view::npos) {
      verdict.refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nread-only";
    } else {
      verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope";
    }
    return verdict;
  };
  respond_ = [](std::string_view raw) {
    if (raw.find("Content-Length: 4194305") != std::string_view::npos) {
      return RawAnswer("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
    }
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  // Room for less than the owner's upload below.
  budget_.emplace(ReplyBudgetLimits{4u << 20, 1u << 20, 2u << 20});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start();
  H2Client c(fd_);
  const std::size_t first = 200000;  // sent before the answer is looked at
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t length;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "/tabs/0/input", {}, 600000, 401, "nope"},
      {"a wrong token", "/tabs/0/input?token=nope", {}, 600000, 401, "nope"},
      {"a read-only token", "/tabs/0/input?token=rotok", {}, 600000, 403, "read-only"},
      {"declared over the limit", "/tabs/0/input", {}, kGeneralBodyLimit + 1, 413, "big"},
      {"no room in the budget", "/tabs/0/files", {{"authorization", "Bearer sekrit"}}, 5000000, 503,
       std::string(kNoRoomForBody)},
  };
  for (auto& k : cases) {
    k.headers.emplace_back("content-length", std::to_string(k.length));
    const auto id = c.request_fed("POST", k.path, k.headers);
    c.feed(id, std::string(first, 'p'), false);
    ASSERT_TRUE(c.run_until([&] { return c.reply(id).body == k.body; })) << k.name;
    EXPECT_EQ(c.reply(id).status, k.status) << k.name;
    c.feed(id, std::string(k.length - first, 'p'), true);
    ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; })) << k.name;
    EXPECT_TRUE(c.fed_out(id)) << k.name;
    EXPECT_FALSE(c.reply(id).reset) << k.name;
    EXPECT_EQ(c.reply(id).body, k.body) << k.name;
  }
  EXPECT_TRUE(raws().size() == 1u);  // only the over-large head reached the handler
  EXPECT_TRUE(wait_for([&] { return budget_->used() == 0; }));
}

// The rest of a refused body is waited for only so long: a client that
// stops sending has its stream reset once the body's deadline has passed.
TEST_F(Http2Glue, ARefusedBodyThatStallsIsResetAtItsDeadline) {
  hooks_.check_head = [](std::string_view, const ConnFacts&) {
    HeadVerdict verdict;
    verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope";
    return verdict;
  };
  tune_ = [](detail::ListenerServices& s) { s.body_timeout = 300ms; };
  start();
  H2Client c(fd_);
  const auto id = c.request_fed("POST", "/tabs/0/input", {{"content-length", "600000"}});
  c.feed(id, std::string(1000, 'p'), false);
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  EXPECT_EQ(c.reply(id).status, 401);
  EXPECT_TRUE(c.reply(id).reset);
  EXPECT_EQ(c.reply(id).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// A body the budget has no room for is answered 503 with its reason before
// the HTTP/1.1 connection closes.
TEST_F(Http2Glue, Http1BodyWithoutRoomIsAnsweredBeforeTheClose) {
  hooks_.master_token = [] { return std::string("sekrit"); };
  budget_.emplace(ReplyBudgetLimits{4u << 20, 1u << 20, 2u << 20});
  tune_ = [this](detail::ListenerServices& s) { s.budget = &*budget_; };
  start_server();
  const int fd = connect(nullptr, 0, true);
  const std::string request =
      "POST /tabs/0/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer sekrit\r\nContent-Length: 5000000\r\n\r\n" +
      std::string(100000, 'p');
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char chunk[16384];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10'000) > 0) {  // a safety net, not a timing check
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got.substr(0, 80);
  EXPECT_NE(got.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), kNoRoomForBody);
  EXPECT_TRUE(raws().empty());
}

// A stream's request is answered from its head until the frames of its
// answer are written: a graceful stop, which waits for the answers being
// written, hears of none left only once the client has its reply.
TEST_F(Http2Glue, AStopWaitsForTheAnswersOfOpenStreams) {
  respond_ = [this](std::string_view) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return release_; });
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater");
  };
  start();
  H2Client c(fd_);
  const auto id = c.request("GET", "/tabs");
  ASSERT_TRUE(c.run_until([&] { return !raws().empty(); }));
  std::atomic<bool> none_left{false};
  std::promise<std::size_t> held_at_stop;
  asio::post(ioc_, [&] {
    services_->answers.stop([&none_left] { none_left = true; });
    held_at_stop.set_value(services_->answers.held());
  });
  EXPECT_EQ(held_at_stop.get_future().get(), 1u);
  EXPECT_FALSE(none_left);
  {
    std::lock_guard lock(mu_);
    release_ = true;
  }
  cv_.notify_all();
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  EXPECT_EQ(c.reply(id).body, "later");
  EXPECT_TRUE(wait_for(none_left));
}

// After its GOAWAY a connection lingers only while its peer may still owe
// bytes: a peer that has acknowledged the settings and given back the
// window of every reply byte is let go at once, though it keeps the
// connection open. (The linger is made longer than the test waits: a
// connection that lingered its whole time would not end.)
TEST_F(Http2Glue, AtAStopAConnectionWhosePeerOwesNothingEndsAtOnce) {
  respond_ = [](std::string_view raw) {
    return raw.find(" /empty ") != std::string_view::npos ? RawAnswer("HTTP/1.1 204 No Content\r\n\r\n")
                                                         : RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  tune_ = [](detail::ListenerServices& s) { s.close_linger = std::chrono::hours(1); };
  start_server();
  std::atomic<bool> ended{false};
  H2Client c(connect(&ended));
  const auto id = c.request("GET", "/tabs");
  ASSERT_TRUE(c.run_until([&] { return c.reply(id).closed; }));
  ASSERT_EQ(c.reply(id).body, "ok");
  // The reply's window goes back; a request answered after it, with no
  // body, shows that the server has read it.
  c.return_window(2);
  const auto empty = c.request("GET", "/empty");
  ASSERT_TRUE(c.run_until([&] { return c.reply(empty).closed; }));
  ASSERT_EQ(c.reply(empty).status, 204);
  asio::post(ioc_, [this] { services_->stops.stop(); });
  ASSERT_TRUE(c.run_until([&] { return c.goaway() >= 0; }));
  EXPECT_EQ(c.goaway(), NGHTTP2_NO_ERROR);
  c.run_until([&] { return c.closed(); });
  EXPECT_TRUE(wait_for(ended));
}

// A connection with no stream open when the stop comes owes nothing a
// client waits for, however lazily its peer acknowledges: one that never
// acknowledges the settings, and one that keeps the window of an earlier
// reply, are let go once they have the GOAWAY, though they keep the
// connection open. One with a stream open at the stop lingers after its
// answer (the linger is made longer than the test waits) until its peer
// closes.
TEST_F(Http2Glue, AtAStopAnIdleConnectionIsLetGoWhateverItsPeerOwes) {
  std::atomic<bool> release{false};
  respond_ = [&release](std::string_view raw) {
    if (raw.find(" /held ") != std::string_view::npos) {
      for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  tune_ = [](detail::ListenerServices& s) { s.close_linger = std::chrono::hours(1); };
  start_server();
  // Never acknowledges the server's settings: only the preface and its own.
  std::atomic<bool> unacked_ended{false};
  const int unacked = connect(&unacked_ended);
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(NGHTTP2_SETTINGS, 0, 0, "");
  ASSERT_EQ(::send(unacked, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  // Keeps the window of its earlier reply.
  std::atomic<bool> kept_ended{false};
  H2Client kept(connect(&kept_ended));
  const auto answered = kept.request("GET", "/tabs");
  ASSERT_TRUE(kept.run_until([&] { return kept.reply(answered).closed; }));
  // A stream open at the stop.
  std::atomic<bool> busy_ended{false};
  H2Client busy(connect(&busy_ended));
  const auto held = busy.request("GET", "/held");
  ASSERT_TRUE(busy.run_until([&] { return raws().size() == 2; }));

  asio::post(ioc_, [this] { services_->stops.stop(); });
  EXPECT_TRUE(wait_for(unacked_ended)) << "a peer that never acknowledged the settings held the stop";
  EXPECT_TRUE(wait_for(kept_ended)) << "a peer that kept an earlier reply's window held the stop";
  release = true;
  ASSERT_TRUE(busy.run_until([&] { return busy.reply(held).closed && busy.goaway() >= 0; }));
  EXPECT_EQ(busy.reply(held).body, "ok");
  EXPECT_FALSE(busy_ended) << "a peer that owes the window of an answer given at the stop is waited for";
  ::shutdown(fds_.back(), SHUT_WR);
  EXPECT_TRUE(wait_for(busy_ended));
}

// Changes of one connection go to the handler one at a time, in the order
// their requests became whole. The handler below takes POST /slow as a
// change that waits for its outcome (until the test releases it), telling
// that it is queued first when `tell_queued` is set, and answers anything
// else at once.
class Http2Turns : public Http2Glue {
 protected:
  void SetUp() override {
    Http2Glue::SetUp();
    hooks_.handler = [this](std::string_view raw, const ConnFacts& facts) -> RawAnswer {
      const std::string line(raw.substr(0, raw.find(' ', raw.find(' ') + 1)));
      std::unique_lock lock(mu_);
      raws_.push_back(line);
      if (line == "POST /slow") {
        if (tell_queued && facts.queued) facts.queued();
        cv_.wait_for(lock, 60s, [this] { return release_; });
      }
      return RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

  bool tell_queued = true;
};

TEST_F(Http2Turns, AChangePassesItsTurnOnceQueuedNotOnceAnswered) {
  start();
  H2Client c(fd_);
  const std::string body = "{}";
  const auto slow = c.request("POST", "/slow", {}, &body);
  const auto next = c.request("POST", "/next", {}, &body);
  ASSERT_TRUE(c.run_until([&] { return c.reply(next).closed; }));
  EXPECT_EQ(c.reply(next).status, 200);
  EXPECT_FALSE(c.reply(slow).closed);
  release();
  ASSERT_TRUE(c.run_until([&] { return c.reply(slow).closed; }));
  EXPECT_EQ(raws(), (std::vector<std::string>{"POST /slow", "POST /next"}));
}

TEST_F(Http2Turns, AChangeTakesItsPlaceWhenItsRequestIsWhole) {
  start();
  H2Client c(fd_);
  const std::string body = "{}";
  // The first change's body is still on its way: the second one, whole
  // first, does not wait for it.
  const auto first = c.request_fed("POST", "/first");
  c.feed(first, "{", false);
  const auto second = c.request("POST", "/second", {}, &body);
  ASSERT_TRUE(c.run_until([&] { return c.reply(second).closed; }));
  EXPECT_FALSE(c.reply(first).closed);
  c.feed(first, "}", true);
  ASSERT_TRUE(c.run_until([&] { return c.reply(first).closed; }));
  EXPECT_EQ(raws(), (std::vector<std::string>{"POST /second", "POST /first"}));
}

TEST_F(Http2Turns, AResetChangeGivesItsPlaceUpAndNoLaterOnePassesOneBeingHandedOn) {
  // The slow change is being handed on and has not said it is queued.
  tell_queued = false;
  start();
  H2Client c(fd_);
  const std::string body = "{}";
  const auto slow = c.request("POST", "/slow", {}, &body);
  ASSERT_TRUE(c.run_until([&] { return !raws().empty(); }));
  const auto gone = c.request("POST", "/gone", {}, &body);
  const auto last = c.request("POST", "/last", {}, &body);
  // Reads wait for no turn: once one is answered, what came before it on
  // the connection was read (the two changes wait for their turns, then
  // one of them is reset).
  const auto read = c.request("GET", "/read");
  ASSERT_TRUE(c.run_until([&] { return c.reply(read).closed; }));
  c.reset(gone);
  const auto again = c.request("GET", "/again");
  ASSERT_TRUE(c.run_until([&] { return c.reply(again).closed; }));
  EXPECT_EQ(raws(), (std::vector<std::string>{"POST /slow", "GET /read", "GET /again"}));
  release();
  ASSERT_TRUE(c.run_until([&] { return c.reply(slow).closed && c.reply(last).closed; }));
  // The reset change was never handed on; the last one came after the one
  // it stood behind.
  EXPECT_EQ(raws(), (std::vector<std::string>{"POST /slow", "GET /read", "GET /again", "POST /last"}));
}

}  // namespace
}  // namespace quorvane::api_http
