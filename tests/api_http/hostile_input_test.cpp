// Requests a hostile local process can send to the plain listener: each gets
// its answer (or the close) on its own connection, and the listener goes on
// serving every other connection.
#include "listener_fixture.h"

#include "lib/counting_allocator.h"

namespace quorvane::api_http {
namespace {

class HostileInputTest : public ListenerTest {
 protected:
  // A normal request on a new connection is still answered.
  void expect_still_serving(const std::string& after) {
    Client next(port_);
    ASSERT_TRUE(next.connected()) << after;
    next.send("GET /tabs HTTP/1.1\r\nAuthorization: Bearer " + std::string(kMaster) + "\r\n\r\n");
    EXPECT_EQ(body_of(next.read_response()), "ok") << "after " << after;
  }
};

std::string with_header(std::string_view name, std::string_view value) {
  return "GET /tabs HTTP/1.1\r\n" + std::string(name) + ": " + std::string(value) + "\r\n\r\n";
}

TEST_F(HostileInputTest, EveryRefusedRequestIsAnsweredOnItsOwnConnection) {
  respond_ = [](std::string_view raw) {
    if (raw.find("x-throw: 1") != std::string_view::npos) throw std::runtime_error("handler fault");
    return ok_response("ok");
  };
  start();
  Client keeper(port_);
  keeper.send("GET /tabs HTTP/1.1\r\n\r\n");
  ASSERT_EQ(body_of(keeper.read_response()), "ok");

  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // empty: closed without an answer
  } cases[] = {
      {"70,000-byte value", with_header("X-Big", std::string(70000, 'a')), "HTTP/1.1 431 "},
      {"65,534-byte value", with_header("X-Big", std::string(65534, 'a')), "HTTP/1.1 431 "},
      {"70,000-byte name", with_header(std::string(70000, 'n'), "v"), "HTTP/1.1 431 "},
      {"huge trailer",
       "POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Tail: " + std::string(70000, 't') +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"gzip coding", "POST /tabs HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"xchunked coding", "POST /tabs HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", "HTTP/1.1 400 "},
      {"chunked not final", "POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"gzip then chunked", "POST /tabs HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"coding beside a length",
       "POST /tabs HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 "},
      {"two chunked lines",
       "POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"head over the limit", with_header("X-Big", std::string(420000, 'a')), "HTTP/1.1 431 "},
      {"bad request line", "G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"binary noise", std::string("\x00\xff\x16\x03\x01\r\n\r\n", 9), "HTTP/1.1 400 "},
      {"broken chunk", "POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"handler that throws", "GET /tabs HTTP/1.1\r\nX-Throw: 1\r\nConnection: close\r\n\r\n", "HTTP/1.1 500 "},
      {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24), ""},
  };
  for (const auto& c : cases) {
    {
      Client hostile(port_);
      hostile.send(c.request);
      const std::string all = hostile.read_until_close();
      if (c.status_line.empty()) {
        EXPECT_EQ(all, "") << c.name;
      } else {
        EXPECT_EQ(all.rfind(c.status_line, 0), 0u) << c.name << ": " << all.substr(0, 60);
      }
    }
    expect_still_serving(c.name);
  }
  // Nothing smuggled reached the handler, and the kept-alive connection
  // opened before is still served.
  for (const auto& raw : raws()) EXPECT_EQ(raw.find("/smuggled"), std::string::npos);
  keeper.send("GET /tabs HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(keeper.read_response()), "ok");
  // The largest value the field store takes is served.
  Client edge(port_);
  edge.send(with_header("X-Big", std::string(65533, 'a')));
  EXPECT_EQ(body_of(edge.read_response()), "ok");
  for (const auto& [level, line] : logs()) EXPECT_EQ(line.find("listener stopped"), std::string::npos) << line;
}

TEST_F(HostileInputTest, BodyMustArriveInTimeEvenWhenTrickled) {
  auto o = options();
  o.body_timeout = 300ms;
  start(std::move(o));
  {  // two bytes of a 1000-byte body, then nothing
    Client stalled(port_);
    stalled.send("POST /tabs HTTP/1.1\r\nContent-Length: 1000\r\n\r\nab");
    EXPECT_EQ(stalled.read_until_close(), "");
  }
  {  // a byte now and then never renews the deadline
    Client trickle(port_);
    trickle.send("POST /tabs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {
      trickle.send("1\r\nx\r\n");
      std::this_thread::sleep_for(50ms);
      cut = trickle.peer_closed();
    }
    EXPECT_TRUE(cut);
  }
  EXPECT_TRUE(raws().empty());
  {  // a body that arrives in time is served, also after a slow start
    Client prompt(port_);
    prompt.send("POST /tabs HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(100ms);
    prompt.send("cd");
    EXPECT_EQ(body_of(prompt.read_response()), "ok");
    // The next request on the connection gets a deadline of its own.
    std::this_thread::sleep_for(400ms);
    prompt.send("POST /tabs HTTP/1.1\r\nContent-Length: 2\r\n\r\nef");
    EXPECT_EQ(body_of(prompt.read_response()), "ok");
  }
  expect_still_serving("stalled bodies");
}

TEST_F(HostileInputTest, SlowAnswerOutlivesTheBodyDeadline) {
  // A handler may wait minutes for an agent's reply: the body deadline
  // bounds only the reading of the request.
  auto o = options();
  o.body_timeout = 200ms;
  o.hooks.handler = [](std::string_view, const ConnFacts&) {
    std::this_thread::sleep_for(700ms);
    return ok_response("late");
  };
  start(std::move(o));
  Client c(port_);
  c.send("POST /tabs/0/vexlet/message HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(body_of(c.read_response()), "late");
}

TEST_F(HostileInputTest, ClientThatReadsNoReplyIsLetGo) {
  // Two pipelined requests for a large reply, and nothing read: the first
  // reply stops making progress, the connection ends, and the second
  // request is never answered.
  const std::size_t size = 16u << 20;
  respond_ = [size](std::string_view raw) {
    return ok_response(raw.starts_with("GET /big ") ? std::string(size, 'r') : std::string("ok"));
  };
  auto o = options();
  o.write_timeout = 300ms;
  start(std::move(o));
  const std::size_t before = open_sockets();
  Client c(port_, 4096);
  c.send("GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n");
  // The listener's side first: on a loaded machine it may not have taken
  // the connection yet, which would look like one let go.
  for (int i = 0; i < 6000 && raws().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(raws().empty());
  bool let_go = false;  // the listener's side of the connection is closed
  for (int i = 0; i < 1000 && !let_go; ++i) {
    std::this_thread::sleep_for(10ms);
    let_go = open_sockets() <= before + 1;
  }
  EXPECT_TRUE(let_go);
  EXPECT_LT(c.read_until_close().size(), size);
  EXPECT_EQ(raws().size(), 1u);
  expect_still_serving("a client that reads nothing");
}

// The head check as the daemon makes it: the share token "sharetok" holds
// with the read-only class, the static path needs no credential, anything
// else is refused. (The master token is never asked about: the front end
// knows it.)
HeadVerdict daemon_like_check(std::string_view raw_head) {
  HeadVerdict verdict;
  if (raw_head.find("token=sharetok ") != std::string_view::npos) {
    verdict.credential = CredentialClass::ReadOnly;
  } else if (!raw_head.starts_with("GET /robots.txt ")) {
    verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope";
  }
  return verdict;
}

TEST_F(HostileInputTest, BodiesWaitForTheCredential) {
  std::mutex heads_mu;
  std::vector<std::string> heads;
  auto o = options();
  o.hooks.check_head = [&](std::string_view raw_head, const ConnFacts&) {
    std::lock_guard lock(heads_mu);
    heads.emplace_back(raw_head);
    return daemon_like_check(raw_head);
  };
  start(std::move(o));
  const std::string master = "Authorization: Bearer " + std::string(kMaster) + "\r\n";
  const std::string upload = std::string(5 * 1024 * 1024, 'u');
  struct Case {
    std::string name;
    std::string request;      // the head and what is sent of the body
    std::string status_line;  // of the answer
    std::string handed_on;    // the raw request the handler got; empty: none
    bool stays_open;          // the connection serves a next request
  } cases[] = {
      {"no token, most of a 4,000,000-byte body",
       "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n" + std::string(65536, 'z'),
       "HTTP/1.1 401 ", "", false},
      {"no token, a chunked body", "POST /tabs/0/input HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
       "HTTP/1.1 401 ", "", false},
      {"wrong token, a small body", "POST /tabs/0/input?token=nope HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 401 ", "", false},
      {"declared over the route's limit: 413 comes first",
       "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", "HTTP/1.1 200 ",
       "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", false},
      {"a static file with a body", "GET /robots.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 ",
       "GET /robots.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"a share token", "POST /tabs/0/input?token=sharetok HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 ", "POST /tabs/0/input?token=sharetok HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true},
      {"the master token, a 5 MiB upload",
       "POST /tabs/by-id/t1/files HTTP/1.1\r\n" + master + "Content-Length: 5242880\r\n\r\n" + upload,
       "HTTP/1.1 200 ",
       "POST /tabs/by-id/t1/files HTTP/1.1\r\nauthorization: Bearer " + std::string(kMaster) +
           "\r\nContent-Length: 5242880\r\n\r\n" + upload,
       true},
  };
  for (const auto& c : cases) {
    const std::size_t before = raws().size();
    Client client(port_);
    client.send(c.request);
    const std::string resp = client.read_response();
    EXPECT_EQ(resp.rfind(c.status_line, 0), 0u) << c.name << ": " << resp.substr(0, 60);
    const auto seen = raws();
    if (c.handed_on.empty()) {
      EXPECT_EQ(seen.size(), before) << c.name;
    } else if (seen.size() == before + 1) {
      EXPECT_TRUE(seen.back() == c.handed_on) << c.name << ": " << seen.back().substr(0, 100);
    } else {
      ADD_FAILURE() << c.name << ": not handed on";
    }
    if (c.stays_open) {
      client.send("GET /tabs HTTP/1.1\r\n\r\n");
      EXPECT_EQ(body_of(client.read_response()), "ok") << c.name;
    } else {
      EXPECT_NE(resp.find("connection: close"), std::string::npos) << c.name;
    }
  }
  // Only heads without the master token, within the route's limit, were
  // checked, each before its body.
  std::lock_guard lock(heads_mu);
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_EQ(heads[0], "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n");
  EXPECT_EQ(heads[1], "POST /tabs/0/input HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Length: 0\r\n\r\n");
}

// Sends all of `bytes` in pieces, a pause after each, like a sender on a slow
// link; false as soon as a send fails (the peer closed or reset).
bool send_slowly(int fd, std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    std::string_view part = bytes.substr(0, n);
    while (!part.empty()) {
      const auto sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      part.remove_prefix(static_cast<std::size_t>(sent));
    }
    bytes.remove_prefix(n);
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// A client that sends its whole body before it reads (as Python's urllib
// does) over a slow link gets the answer that refused the body, however
// long the sending takes within the body's deadline.
TEST_F(HostileInputTest, RefusalsReachASlowSender) {
  auto o = options();
  o.hooks.check_head = [](std::string_view raw_head, const ConnFacts&) { return daemon_like_check(raw_head); };
  start(std::move(o));
  respond_ = [](std::string_view raw) {
    if (raw.find("Content-Length: 4194305") != std::string_view::npos) {
      return std::string("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
    }
    return ok_response("ok");
  };
  // 2,000,000 bytes in pieces of 64 KiB, 60 ms apart: about 2 s of sending.
  const std::string body(2000000, 'b');
  struct Case {
    std::string name;
    std::string head;
    std::string status_line;
  } cases[] = {
      {"no token", "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 401 "},
      {"a wrong token", "POST /tabs/0/input?token=nope HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 401 "},
      {"declared over the limit", "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    Client slow(port_);
    slow.send(c.head);
    EXPECT_TRUE(send_slowly(slow.fd(), body, 65536, 60ms)) << c.name << ": the body was cut off";
    const std::string resp = slow.read_response();
    EXPECT_EQ(resp.rfind(c.status_line, 0), 0u) << c.name << ": " << resp.substr(0, 60);
    EXPECT_NE(resp.find("connection: close"), std::string::npos) << c.name;
  }
  expect_still_serving("slow senders");
}

// Bytes that wait unread in the receive queues of the listener's own side of
// its IPv4 connections (/proc/net/tcp).
std::uint64_t unread_by_listener(unsigned short port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  std::uint64_t unread = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    unread += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

TEST_F(HostileInputTest, StrangersBodiesAreNotHeldWhileTheOwnersUploadGoesThrough) {
  auto o = options();
  o.hooks.check_head = [](std::string_view raw_head, const ConnFacts&) { return daemon_like_check(raw_head); };
  start(std::move(o));
  constexpr int kStrangers = 40;
  constexpr std::size_t kSent = 3990000;  // of a body declared as 4,000,000 bytes
  const std::string payload(4000000, 'z');
  const std::string head = "POST /tabs/0/input HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n";
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < kStrangers; ++i) strangers.push_back(std::make_unique<Client>(port_));
  const std::uint64_t live_before = lib::live_bytes();
  std::vector<std::thread> senders;
  for (auto& stranger : strangers) {
    senders.emplace_back([&head, &payload, client = stranger.get()] {
      client->send(head);
      client->send(std::string_view(payload).substr(0, kSent));
    });
  }
  // The owner's upload of the same size goes through meanwhile.
  Client owner(port_);
  owner.send("POST /tabs/0/input HTTP/1.1\r\nAuthorization: Bearer " + std::string(kMaster) +
             "\r\nContent-Length: 4000000\r\n\r\n");
  owner.send(payload);
  EXPECT_EQ(body_of(owner.read_response()), "ok");
  for (auto& t : senders) t.join();
  for (int i = 0; i < 1000 && unread_by_listener(port_) > 0; ++i) std::this_thread::sleep_for(10ms);
  // Every stranger has sent what it would and waits, and the listener has
  // taken every byte sent: what it holds is far from their bodies (the
  // owner's body sits in the fake handler's record).
  const std::uint64_t live_now = lib::live_bytes();
  const std::uint64_t grown = live_now > live_before ? live_now - live_before : 0;
  EXPECT_LT(grown, kStrangers * kSent / 8);
  for (auto& stranger : strangers) EXPECT_EQ(stranger->read_response().rfind("HTTP/1.1 401 ", 0), 0u);
  ASSERT_EQ(raws().size(), 1u);
  EXPECT_EQ(raws()[0].size() - raws()[0].find("\r\n\r\n") - 4, payload.size());
}

}  // namespace
}  // namespace quorvane::api_http
