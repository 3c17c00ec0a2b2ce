// Starts the plain listener on a free loopback port with a fake handler and
// talks to it over raw sockets.
#include "listener_fixture.h"
#include "accepted_sockets.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "api_http/reply_budget.h"
#include "lib/tcp_no_delay.h"

namespace quorvane::api_http {
namespace {

TEST_F(ListenerTest, WritesApiUrlAndLogsListeningAndClosing) {
  start();
  EXPECT_EQ(url_, "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_NE(port_, 0);
  EXPECT_TRUE(has_log(LogLevel::Info, "API: listening on 127.0.0.1:0 (HTTP/1.1)"));
  stop();
  EXPECT_TRUE(has_log(LogLevel::Info, "API: SIGTERM received, closing :127.0.0.1:0 listener"));
  Client after(port_);
  EXPECT_FALSE(after.connected());
}

// A graceful stop waits for the listener's closing line: its ticket is held
// while it listens and released once the line is logged; a ticket whose
// listener ended any other way is released with it.
TEST_F(ListenerTest, AStopCanWaitForTheClosingLine) {
  auto closings = std::make_shared<ListenerClosings>();
  ListenerOptions o = options();
  o.closing_ticket = closings->ticket();
  start(std::move(o));
  EXPECT_FALSE(closings->wait(std::chrono::milliseconds(0))) << "held while it listens";
  shutdown_ = true;
  ASSERT_TRUE(closings->wait(std::chrono::minutes(5)));
  EXPECT_TRUE(has_log(LogLevel::Info, "API: SIGTERM received, closing :127.0.0.1:0 listener"));

  auto dropped = std::make_shared<ListenerClosings>();
  { auto ticket = dropped->ticket(); }
  EXPECT_TRUE(dropped->wait(std::chrono::milliseconds(0)));
}

// A request whose handler is still running when the stop comes gets its
// whole answer, and its connection closes after it; the stop waits for that
// answer before the listener counts as closed. A connection idle at the stop
// is cut.
TEST_F(ListenerTest, AStopLetsTheAnswersInFlightBeWritten) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> entered{false};
  auto closings = std::make_shared<ListenerClosings>();
  ListenerOptions o = options();
  o.closing_ticket = closings->ticket();
  o.hooks.handler = [&entered, opened](std::string_view, const ConnFacts&) {
    entered = true;
    opened.wait();
    return RawAnswer(ok_response("answered after the stop"));
  };
  start(std::move(o));
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  Client waiting(port_);
  waiting.send(std::string("GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kMaster + "\r\n\r\n");
  for (int i = 0; i < 30000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered) << "the handler runs";

  shutdown_ = true;
  const std::string closing = "API: SIGTERM received, closing :127.0.0.1:0 listener";
  for (int i = 0; i < 30000 && !has_log(LogLevel::Info, closing); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(has_log(LogLevel::Info, closing));
  EXPECT_FALSE(closings->wait(std::chrono::milliseconds(0))) << "held while an answer is due";
  EXPECT_FALSE(Client(port_).connected()) << "no new connection after the stop";

  gate.set_value();
  const std::string answer = waiting.read_response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(body_of(answer), "answered after the stop");
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(waiting.closed());
  ASSERT_TRUE(closings->wait(std::chrono::minutes(5)));
  EXPECT_TRUE(idle.closed());
}

// A connection waiting for its next request when the stop comes is not cut
// unread: a request its client sends as the stop begins gets the stopping
// answer, and the connection closes after it.
TEST_F(ListenerTest, ARequestSentAsTheStopComesIsAnswered) {
  auto closings = std::make_shared<ListenerClosings>();
  ListenerOptions o = options();
  o.closing_ticket = closings->ticket();
  start(std::move(o));
  Client c(port_);
  const std::string request = std::string("GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kMaster +
                              "\r\n\r\n";
  c.send(request);
  ASSERT_EQ(body_of(c.read_response()), "ok");

  shutdown_ = true;
  const std::string closing = "API: SIGTERM received, closing :127.0.0.1:0 listener";
  for (int i = 0; i < 30000 && !has_log(LogLevel::Info, closing); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(has_log(LogLevel::Info, closing));
  c.send(request);
  const std::string answer = c.read_response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(closings->wait(std::chrono::minutes(5)));
}

// A reply still being written when the stop comes goes out whole, and its
// connection ends with it: it does not go on to wait for a next request,
// which the stop would have to cut.
TEST_F(ListenerTest, AReplyWrittenAcrossTheStopEndsItsConnection) {
  const std::string big(8 * 1024 * 1024, 'b');
  respond_ = [&big](std::string_view) { return ok_response(big); };
  auto closings = std::make_shared<ListenerClosings>();
  ListenerOptions o = options();
  o.closing_ticket = closings->ticket();
  o.stop_answer_wait = std::chrono::minutes(5);
  start(std::move(o));
  Client c(port_, 64 * 1024);
  c.send(std::string("GET /big HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kMaster + "\r\n\r\n");
  // Only the head is read as the stop comes: the rest waits for the reader.
  const std::string head = c.read_response(true);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  shutdown_ = true;
  const std::string closing = "API: SIGTERM received, closing :127.0.0.1:0 listener";
  for (int i = 0; i < 30000 && !has_log(LogLevel::Info, closing); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(has_log(LogLevel::Info, closing));
  EXPECT_EQ(c.read_until_close().size(), big.size());
  ASSERT_TRUE(closings->wait(std::chrono::minutes(5)));
  for (const auto& [level, text] : logs()) {
    EXPECT_EQ(text.find("still being written"), std::string::npos) << text;
  }
}

// Every connection the listener accepts sends its answers as they are
// written, never held back until the peer acknowledges what went before.
TEST_F(ListenerTest, AcceptedConnectionsSendAtOnce) {
  start();
  Client c(port_);
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(c.read_response()), "ok");
  const std::vector<int> accepted = accepted_sockets(port_);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(lib::has_tcp_no_delay(accepted.front()));
}

// The reply budget picks, from another thread, a connection whose reply
// has seen no progress noted for the grace; while the listener's thread is
// held up (a loaded machine), its peer goes on reading. When the pick is
// carried out on the listener's thread the kernel shows the peer reading:
// the connection is spared and its client gets the whole answer.
TEST_F(ListenerTest, AClientReadingItsAnswerIsNotClosedAsWithoutProgress) {
  const std::string big(16 * 1024 * 1024, 'b');
  respond_ = [&big](std::string_view raw) {
    return raw.starts_with("GET /big ") ? ok_response(big) : ok_response("ok");
  };
  // Holds the listener's thread inside the credential check of a request,
  // once armed.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool armed = false, holding = false, open = false;
  ListenerOptions o = options();
  o.hooks.master_token = [&] {
    std::unique_lock lock(gate_mu);
    if (armed) {
      armed = false;
      holding = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
    }
    return std::string(kMaster);
  };
  start(std::move(o));
  const std::string auth = std::string("Authorization: Bearer ") + kMaster + "\r\n";

  ReplyBudget& budget = reply_budget();
  const std::size_t before = budget.used();
  Client reader(port_, 4096);
  reader.send("GET /big HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  for (int i = 0; i < 30000 && budget.used() < before + big.size(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(budget.used(), before + big.size()) << "the reply is held while it is written";
  // The reader takes nothing for the grace: its holder is without progress.
  std::this_thread::sleep_for(kNoProgressGrace + 100ms);

  {
    std::lock_guard lock(gate_mu);
    armed = true;
  }
  Client other(port_);
  other.send("GET /small HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 60s, [&] { return holding; })) << "the listener's thread is held";
  }
  // The budget is full: a refusal picks the reader's connection.
  const std::size_t filler = budget.available(CredentialClass::Full);
  ASSERT_TRUE(budget.try_reserve(CredentialClass::Full, filler));
  {
    ReplyHolder asking(budget, [] {});
    EXPECT_FALSE(asking.try_reserve(CredentialClass::Full, 1));
  }
  budget.release(CredentialClass::Full, filler);
  // The reader goes on reading while the listener's thread is held.
  char chunk[4096];
  std::size_t got = 0;
  while (got < 256 * 1024) {
    const auto n = ::recv(reader.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Then the pick is carried out: the whole answer still arrives.
  std::string rest;
  while (got + rest.size() < big.size()) {
    const auto n = ::recv(reader.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    rest.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_GE(got + rest.size(), big.size()) << "the answer was cut after " << got + rest.size() << " bytes";
  EXPECT_EQ(body_of(other.read_response()), "ok");
}

// Whether a TCP connection to `ip` (IPv4 or IPv6 text) and `port` is taken.
bool answers(const std::string& ip, unsigned short port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Whether this host can bind IPv6 loopback (IPv6 may be off).
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listener bound to one specific address is named by that address in
// api.url, where clients on this host look for it, and in api.listen.
TEST_F(ListenerTest, ApiUrlNamesASpecificBoundAddress) {
  const struct {
    std::string bind, ip, url_host;
  } cases[] = {{"127.0.0.2:0", "127.0.0.2", "127.0.0.2"}, {"[::1]:0", "::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    if (c.ip == "::1" && !has_ipv6_loopback()) continue;
    auto o = options();
    o.bind_addr = c.bind;
    start(std::move(o));
    EXPECT_EQ(url_, "http://" + c.url_host + ":" + std::to_string(port_));
    std::ifstream listen_file(state_ / "quorvane" / "api.listen", std::ios::binary);
    std::stringstream listen;
    listen << listen_file.rdbuf();
    EXPECT_EQ(listen.str(), c.url_host + ":" + std::to_string(port_));
    EXPECT_TRUE(answers(c.ip, port_));
    stop();
    shutdown_ = false;
    fs::remove_all(state_ / "quorvane");
  }
}

TEST_F(ListenerTest, HandsRequestOverAsRawTextAndSendsResponseBack) {
  start();
  Client c(port_);
  c.send("GET /tabs?lines=5 HTTP/1.1\r\nHost: here\r\nAccept: a/b\r\nX-Two: 1\r\naccept: c/d\r\n"
         "Content-Length: 0\r\nX-Bad: caf\xC3\xA9\r\n\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\ndate: ", 0), 0u) << resp;
  EXPECT_EQ(body_of(resp), "ok");
  ASSERT_EQ(raws().size(), 1u);
  EXPECT_EQ(raws()[0],
            "GET /tabs?lines=5 HTTP/1.1\r\nhost: here\r\naccept: a/b\r\naccept: c/d\r\nx-two: 1\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(facts_.at(0).peer_is_loopback);
  EXPECT_FALSE(facts_.at(0).read_only);
}

TEST_F(ListenerTest, BodiesReachHandlerWhole) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  const auto r = raws();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "POST /tabs HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r[1], "POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 5\r\n\r\nabcde");
}

TEST_F(ListenerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  Client c(port_);
  for (int i = 0; i < 20; ++i) {
    c.send("GET /tabs HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "ok") << i;
  }
  // Pipelined requests are answered in order.
  c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(raws().size(), 22u);
  // HTTP/1.0 without keep-alive is closed after its answer.
  Client old(port_);
  old.send("GET /tabs HTTP/1.0\r\n\r\n");
  const auto all = old.read_until_close();
  EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << all;
}

TEST_F(ListenerTest, Http2PrefaceIsClosedWithoutResponse) {
  start();
  Client c(port_);
  c.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24));
  EXPECT_EQ(c.read_until_close(), "");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  ASSERT_EQ(raws().size(), 1u);
  EXPECT_EQ(raws()[0], "POST /tabs HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata");
}

TEST_F(ListenerTest, HeadLimitsAreAnsweredByTheHttpLayer) {
  start();
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(420000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {[] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 101; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 "},
      {"GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
      {"GET / HTTX/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    const auto all = cl.read_until_close();
    EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << all.substr(0, 60);
  }
  // Exactly 100 header fields and a 65,534-byte target are served.
  std::string hundred = "GET /" + std::string(65533, 'a') + " HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-H" + std::to_string(i) + ": v\r\n";
  Client ok(port_);
  ok.send(hundred + "\r\n");
  EXPECT_EQ(body_of(ok.read_response()), "ok");
  EXPECT_EQ(raws().size(), 1u);
}

TEST_F(ListenerTest, OverLargeBodiesStopAtTheLimit) {
  const std::uint64_t limit = 4 * 1024 * 1024;
  respond_ = [](std::string_view raw) {
    return raw.find("Content-Length: 4194305\r\n") != std::string_view::npos
               ? std::string("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig")
               : ok_response("ok");
  };
  start();
  {  // declared too large: refused before any body byte is read
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
    const auto all = c.read_until_close();
    EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
    EXPECT_NE(all.find("connection: close"), std::string::npos);
  }
  {  // chunked: collection stops once the limit is passed
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i) c.send("100000\r\n" + chunk + "\r\n");
    const auto resp = c.read_response();
    EXPECT_EQ(resp.rfind("HTTP/1.1 413 ", 0), 0u) << resp.substr(0, 80);
  }
  {  // exactly the limit is handed on
    Client c(port_);
    c.send("POST /tabs HTTP/1.1\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n");
    c.send(std::string(limit, 'y'));
    EXPECT_EQ(body_of(c.read_response()), "ok");
  }
  const auto r = raws();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "POST /tabs HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(r[1], "POST /tabs HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(r[2].size(), std::string("POST /tabs HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n").size() + limit);
}

TEST_F(ListenerTest, UnusableHandlerResponsesAnswer500) {
  start();
  struct Case {
    std::string raw;
    std::string want_prefix;
    std::string want_body;
  } cases[] = {
      {"", "HTTP/1.1 500 ", ""},
      {"garbage", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 200 OK\r\nX-Bad: a\x01z\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 42 Odd\r\n\r\n", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 ", ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "HTTP/1.1 500 ", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", "HTTP/1.1 200 ", "hel"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      respond_ = [raw = c.raw](std::string_view) { return raw; };
    }
    Client cl(port_);
    cl.send("GET /tabs HTTP/1.1\r\n\r\n");
    const auto resp = cl.read_response();
    EXPECT_EQ(resp.rfind(c.want_prefix, 0), 0u) << resp;
    EXPECT_EQ(body_of(resp), c.want_body);
  }
}

TEST_F(ListenerTest, HeadRequestsGetNoBodyBytes) {
  start();
  Client c(port_);
  c.send("HEAD /tabs HTTP/1.1\r\n\r\n");
  const auto resp = c.read_response(true);
  EXPECT_NE(resp.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(resp), "");
  // The connection stays usable: no stray body bytes precede the next answer.
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");
  EXPECT_EQ(raws().at(0).rfind("HEAD /tabs HTTP/1.1\r\n", 0), 0u);
}

// A body that comes through a pipe (as the folder worker sends a file):
// its announced length as it comes, the connection kept for the next
// request; a source that ends early, or stalls past its bound, cuts the
// connection after what came, never other bytes.
TEST_F(ListenerTest, PipedBodiesAreSentAsTheyCome) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  // Each answer's pipe is fed by a thread of its own; a stalled one is let
  // go at the test's end.
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::vector<std::thread> feeders;
  // However the test ends, the stalled feeder is let go and every feeder
  // joined.
  struct Joined {
    std::promise<void>& let_go;
    std::vector<std::thread>& feeders;
    ~Joined() {
      try {
        let_go.set_value();
      } catch (const std::future_error&) {
      }
      for (std::thread& t : feeders) t.join();
    }
  } joined{let_go, feeders};
  const auto answer_with = [&](std::uint64_t length, std::size_t feed, bool stall) {
    RawAnswer a("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(length) + "\r\n\r\n");
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    (void)::fcntl(p[0], F_SETFL, O_NONBLOCK);
    a.file = std::make_shared<lib::FileBody>(lib::FileBody{lib::UniqueFd(p[0]), length, std::chrono::milliseconds(300)});
    feeders.emplace_back([w = p[1], &content, feed, stall, released] {
      std::string_view rest(content.data(), feed);
      while (!rest.empty()) {
        // Pieces that leave the listener waiting on the pipe now and then.
        const std::size_t n = std::min<std::size_t>(rest.size(), 100'000);
        const ssize_t put = ::write(w, rest.data(), n);
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
      if (stall) released.wait();
      ::close(w);
    });
    return a;
  };
  ListenerOptions o = options();
  o.hooks.handler = [&](std::string_view raw, const ConnFacts&) -> RawAnswer {
    if (raw.rfind("GET /short ", 0) == 0) return answer_with(content.size() + 1000, content.size(), false);
    if (raw.rfind("GET /stall ", 0) == 0) return answer_with(content.size(), content.size() / 2, true);
    if (raw.rfind("GET /file ", 0) == 0) return answer_with(content.size(), content.size(), false);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  start(std::move(o));

  Client c(port_);
  c.send("GET /file HTTP/1.1\r\n\r\n");
  const std::string resp = c.read_response();
  EXPECT_NE(resp.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(resp) == content);
  c.send("HEAD /file HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response(true)), "");
  c.send("GET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "ok");

  for (const std::string path : {"/short", "/stall"}) {
    SCOPED_TRACE(path);
    Client cut(port_);
    cut.send("GET " + path + " HTTP/1.1\r\n\r\n");
    const std::string all = cut.read_until_close();
    const std::string body = body_of(all);
    EXPECT_TRUE(content.compare(0, body.size(), body) == 0);
    EXPECT_EQ(body.size(), path == "/short" ? content.size() : content.size() / 2);
    EXPECT_TRUE(cut.closed());  // closed by the server, not a read timeout
  }
}

TEST_F(ListenerTest, RelayIngressAnswersItself) {
  start();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"GET /relay/anthropic/api/hello?x=1 HTTP/1.1\r\n\r\n", "200", "{}"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nAuthorization: Bearer " + std::string(kMaster) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       "401",
       "relay: unauthorized (local hop: presented the MASTER token \xE2\x80\x94 the relay takes `quorvane relay "
       "token` only)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: \r\nAuthorization: Bearer " +
           std::string(kRelayToken) + "\r\n\r\n",
       "401", "relay: unauthorized (local hop: no credential presented)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: nope\r\n\r\n", "401",
       "relay: unauthorized (local hop: credential did not match this instance's relay token)"},
      {"POST /relay/anthropic/v1/messages HTTP/1.1\r\nx-api-key: " + std::string(kRelayToken) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       "502", "relay: relay not configured (set relay_endpoint_id)"},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send(c.request);
    const auto resp = cl.read_response();
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 " + c.status) << resp;
    EXPECT_EQ(body_of(resp), c.body);
    EXPECT_EQ(resp.find("X-Robots-Tag"), std::string::npos);
  }
  EXPECT_TRUE(has_log(LogLevel::Warn,
                      "relay: 401 on POST /relay/anthropic/v1/messages (local hop, 32 chars presented): presented the "
                      "MASTER token \xE2\x80\x94 the relay takes `quorvane relay token` only"));
  // Paths that only look like relay traffic go to the handler.
  Client h(port_);
  h.send("GET /relay/anthropic HTTP/1.1\r\n\r\nGET /relay/anthropicx HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(h.read_response()), "ok");
  EXPECT_EQ(body_of(h.read_response()), "ok");
  EXPECT_EQ(raws().size(), 2u);
}

TEST_F(ListenerTest, StreamPathsGoToTheUpgradeHook) {
  auto o = options();
  std::string seen_key;
  o.hooks.ws_upgrade = [&seen_key](const WsUpgradeRequest& up) {
    seen_key = up.key;
    FrontReply r;
    r.status = 400;
    r.body = "hooked";
    return r;
  };
  start(std::move(o));
  Client c(port_);
  c.send("POST /tabs/by-id/abc/ws?token=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "hooked");
  EXPECT_EQ(seen_key, "abc");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, SwitchingProtocolsHandsTheConnectionOver) {
  auto o = options();
  o.hooks.ws_upgrade = [](const WsUpgradeRequest&) {
    FrontReply r;
    r.status = 101;
    r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"Sec-WebSocket-Accept", "abc="}};
    r.body = "switching to websocket protocol";
    r.take_over = [](std::unique_ptr<UpgradedConnection> conn) {
      // Echo what was read past the head, then a marker, from the new owner.
      const auto data = conn->leftover.data();
      auto out = std::make_shared<std::string>(static_cast<const char*>(data.data()), data.size());
      *out += "|owned";
      auto ex = conn->stream->get_executor();
      std::shared_ptr<UpgradedConnection> owned(std::move(conn));
      boost::asio::co_spawn(
          ex,
          [owned, out]() -> boost::asio::awaitable<void> {
            std::string_view rest = *out;
            while (!rest.empty()) {
              const std::array<boost::asio::const_buffer, 1> bufs{boost::asio::buffer(rest.data(), rest.size())};
              const auto [ec, n] = co_await owned->stream->write_some(bufs);
              if (ec) break;
              rest.remove_prefix(n);
            }
          },
          boost::asio::detached);
    };
    return r;
  };
  start(std::move(o));
  Client c(port_);
  c.send("GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nFRAME");
  const auto all = c.read_until_close();
  EXPECT_EQ(all.rfind("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                      "Sec-WebSocket-Accept: abc=\r\ndate: ", 0),
            0u)
      << all;
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "FRAME|owned");
}

// The new owner of a connection hands blocking work to the listener's pool.
// A worker still busy at the stop is let finish, and what it posts reaches
// the stopped runtime while that still exists (to be destroyed with it,
// unrun); only then does the runtime go, and the gate other threads post
// through is closed by then.
TEST_F(ListenerTest, AWorkerOfATakenOverConnectionEndsBeforeItsRuntime) {
  struct Seen {
    std::mutex mu;
    bool runtime_gone = false;
    bool posted_to_a_live_runtime = false;
    bool worker_done = false;
    std::atomic<bool> result_ran{false};
    std::shared_ptr<RuntimeGate> gate;
  };
  auto seen = std::make_shared<Seen>();
  // Held by a task that waits forever: destroyed with the runtime.
  struct RuntimeWitness {
    std::shared_ptr<Seen> seen;
    ~RuntimeWitness() {
      if (!seen) return;
      std::lock_guard lock(seen->mu);
      seen->runtime_gone = true;
    }
  };
  auto o = options();
  o.hooks.ws_upgrade = [seen](const WsUpgradeRequest&) {
    FrontReply r;
    r.status = 101;
    r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"Sec-WebSocket-Accept", "abc="}};
    r.take_over = [seen](std::unique_ptr<UpgradedConnection> conn) {
      auto ex = conn->stream->get_executor();
      BlockingPool* pool = conn->pool;
      if (!pool || !conn->gate) return;
      {
        std::lock_guard lock(seen->mu);
        seen->gate = conn->gate;
      }
      std::shared_ptr<UpgradedConnection> owned(std::move(conn));
      auto witness = std::make_shared<RuntimeWitness>();
      witness->seen = seen;
      boost::asio::co_spawn(
          ex,
          [owned, witness, ex]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer forever(ex);
            forever.expires_at(std::chrono::steady_clock::time_point::max());
            co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          },
          boost::asio::detached);
      // Busy until the listener stops its workers (or, were it to destroy
      // its runtime first, until the runtime is gone).
      pool->submit([pool, seen, ex] {
        while (!pool->stopping()) {
          {
            std::lock_guard lock(seen->mu);
            if (seen->runtime_gone) break;
          }
          std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(seen->mu);
        if (!seen->runtime_gone) {
          boost::asio::post(ex, [seen] { seen->result_ran = true; });
          seen->posted_to_a_live_runtime = true;
        }
        seen->worker_done = true;
      });
    };
    return r;
  };
  start(std::move(o));
  Client c(port_);
  c.send("GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_EQ(c.read_response(true).rfind("HTTP/1.1 101 ", 0), 0u);
  for (int i = 0; i < 30000; ++i) {
    {
      std::lock_guard lock(seen->mu);
      if (seen->gate) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop();
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->gate) << "the connection was taken over";
  EXPECT_TRUE(seen->worker_done);
  EXPECT_TRUE(seen->posted_to_a_live_runtime) << "the runtime went while a worker of the listener still ran";
  EXPECT_FALSE(seen->result_ran) << "nothing runs on a stopped runtime";
  EXPECT_TRUE(seen->runtime_gone);
  EXPECT_TRUE(seen->gate->closed());
  EXPECT_FALSE(seen->gate->enter([] { FAIL() << "a post through a closed gate"; }));
}

TEST_F(ListenerTest, AnUpgradeWithABodyIsRefused) {
  auto o = options();
  std::atomic<int> taken{0};
  o.hooks.ws_upgrade = [&taken](const WsUpgradeRequest&) {
    FrontReply r;
    r.status = 101;
    r.headers = {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"Sec-WebSocket-Accept", "abc="}};
    r.take_over = [&taken](std::unique_ptr<UpgradedConnection>) { ++taken; };
    return r;
  };
  start(std::move(o));
  const std::string head = "GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"a declared body", head + "Content-Length: 6\r\n\r\nFRAMES", "HTTP/1.1 400 "},
      {"a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n6\r\nFRAMES\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"an empty declared body", head + "Content-Length: 0\r\n\r\n", "HTTP/1.1 101 "},
  };
  int upgraded = 0;
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.request);
    const std::string resp = client.read_response(true);
    EXPECT_EQ(resp.rfind(c.status_line, 0), 0u) << c.name << ": " << resp.substr(0, 60);
    if (c.status_line == "HTTP/1.1 400 ") {
      EXPECT_EQ(body_of(client.read_until_close().insert(0, resp)),
                "ws upgrade: a request with a body is not upgraded")
          << c.name;
    } else {
      ++upgraded;
    }
  }
  // Only the upgrade without a body was handed over.
  for (int i = 0; i < 1000 && taken.load() < upgraded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken.load(), upgraded);
}

TEST_F(ListenerTest, StreamPathsWithoutHookAreRefused) {
  start();
  Client c(port_);
  c.send("GET /tabs/0/ws?token=x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 401 ", 0), 0u);
  EXPECT_NE(resp.find("x-robots-tag: noindex, nofollow, noarchive\r\n"), std::string::npos);
  EXPECT_EQ(body_of(resp), "invalid or missing token");
}

TEST_F(ListenerTest, BodyThatBreaksOffIsNotHandedOn) {
  start();
  Client c(port_);
  c.send("POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  const auto resp = c.read_response();
  EXPECT_EQ(resp.rfind("HTTP/1.1 400 ", 0), 0u) << resp;
  EXPECT_EQ(body_of(resp), "bad body");
  EXPECT_TRUE(raws().empty());
}

TEST_F(ListenerTest, HalfClosedClientGetsNoResponse) {
  respond_ = [](std::string_view) {
    std::this_thread::sleep_for(100ms);  // lets the client's FIN arrive first
    return ok_response("ok");
  };
  start();
  Client c(port_);
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  c.shutdown_send();
  EXPECT_EQ(c.read_until_close(), "");
}

TEST_F(ListenerTest, AtTheCapStrangersMakeRoomAndCredentialsKeepTheirSlots) {
  const std::size_t big = 8u << 20;
  respond_ = [big](std::string_view raw) {
    return ok_response(raw.starts_with("GET /big ") ? std::string(big, 'r') : std::string("ok"));
  };
  auto o = options();
  o.max_connections = 3;
  start(std::move(o));
  const std::string with_token = "GET /tabs HTTP/1.1\r\nAuthorization: Bearer " + std::string(kMaster) + "\r\n\r\n";
  // Strangers that read nothing of a large reply fill the listener.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 3; ++i) {
    strangers.push_back(std::make_unique<Client>(port_, 4096));
    strangers.back()->send("GET /big HTTP/1.1\r\n\r\n");
    for (int n = 0; n < 1000 && raws().size() <= static_cast<std::size_t>(i); ++n) std::this_thread::sleep_for(5ms);
  }
  // The owner is let in and answered: the stranger that came first made
  // room, and the first such close of the interval is logged.
  Client owner(port_);
  owner.send(with_token);
  EXPECT_EQ(body_of(owner.read_response()), "ok");
  EXPECT_TRUE(has_log(LogLevel::Warn, "API: connection without a credential closed to make room: the listener is "
                                      "at its cap of 3 connections"));
  // Newcomers take the other strangers' slots, never the owner's; once they
  // too present the token, every slot holds a credential and a further
  // newcomer is refused.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<Client>(port_));
    newcomers.back()->send(with_token);
    EXPECT_EQ(body_of(newcomers.back()->read_response()), "ok") << i;
  }
  Client late(port_);
  EXPECT_TRUE(late.closed());
  for (auto* held : {&owner, newcomers[0].get(), newcomers[1].get()}) {
    held->send(with_token);
    EXPECT_EQ(body_of(held->read_response()), "ok");
  }
}

TEST_F(ListenerTest, ShutdownCutsOpenConnections) {
  start();
  Client idle(port_);
  idle.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(idle.read_response()), "ok");
  stop();
  EXPECT_TRUE(idle.closed());
}

TEST_F(ListenerTest, BindFailureIsLoggedAndLeavesApiUrlAlone) {
  start();
  stop();
  // Hold the port with a plain socket, then try to bind the same address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    std::ofstream(state_ / "quorvane" / "api.url", std::ios::trunc) << "old";
  }
  shutdown_ = false;
  auto o = options();
  o.bind_addr = taken;
  api_listener_thread(std::move(o));  // returns at once
  ::close(holder);
  bool found = false;
  for (const auto& [level, line] : logs()) {
    if (level == LogLevel::Error && line.rfind("API: failed to bind " + taken + ": ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
  std::ifstream in(state_ / "quorvane" / "api.url");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "old");
}

TEST_F(ListenerTest, RelayRefusalReadsTheLiveMasterToken) {
  start();
  const std::string reset = "ffffffffffffffffffffffffffffffff";
  auto refusal = [this](const std::string& token) {
    Client c(port_);
    c.send("POST /relay/anthropic/v1/messages HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return body_of(c.read_response());
  };
  const std::string master_text =
      "relay: unauthorized (local hop: presented the MASTER token \xE2\x80\x94 the relay takes `quorvane relay "
      "token` only)";
  const std::string mismatch_text =
      "relay: unauthorized (local hop: credential did not match this instance's relay token)";
  EXPECT_EQ(refusal(kMaster), master_text);
  {
    std::lock_guard lock(mutex_);
    master_ = reset;  // a reset while the listener runs
  }
  EXPECT_EQ(refusal(reset), master_text);
  EXPECT_EQ(refusal(kMaster), mismatch_text);
}

TEST_F(ListenerTest, PortsOutsideTheRangeFailToBind) {
  for (const std::string addr : {"127.0.0.1:70000", "127.0.0.1:", "127.0.0.1:-1", "localhost:65536", "[::1]:99999"}) {
    // Already set: a listener that did bind stops at once instead of serving.
    shutdown_ = true;
    auto o = options();
    o.bind_addr = addr;
    api_listener_thread(std::move(o));
    bool found = false;
    for (const auto& [level, line] : logs()) {
      if (level == LogLevel::Error && line == "API: failed to bind " + addr + ": invalid port value") found = true;
    }
    EXPECT_TRUE(found) << addr;
    EXPECT_FALSE(fs::exists(state_ / "quorvane" / "api.url")) << addr;
  }
}

// Every socket of the listener, listening or accepted, is close-on-exec from
// the start, so no program the daemon starts inherits one.
TEST_F(ListenerTest, SocketsAreCloseOnExec) {
  start();
  Client c(port_);
  c.send("GET /tabs HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(c.read_response()), "ok");
  const std::vector<int> ours = sockets_on_port(port_);
  for (const int fd : ours) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  EXPECT_EQ(ours.size(), 2u);  // the listening socket and the accepted connection
}

}  // namespace
}  // namespace quorvane::api_http
