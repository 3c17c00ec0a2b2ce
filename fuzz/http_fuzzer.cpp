// Any bytes as a raw HTTP/1.1 request into the API handler, with a stand-in
// daemon state, and the same bytes sent to a real plain listener on a
// loopback port. The first byte picks the connection and state facts (peer
// on loopback, read-only daemon, how the route handlers behave); the rest is
// the request. In the bytes sent to the listener the words "<huge>",
// "<over>", "<edge>" and "<head>" grow into runs of 70,000, 65,534, 65,533
// and 420,000 bytes, so that fields of those sizes come within reach of the
// dictionary's short words.
//
// Bytes that begin with the HTTP/2 connection preface go to an HTTP/2
// server instead (the TLS listener's, over plain TCP), whose clocks are
// shortened to 100 ms and whose bound on held replies is 256 KiB; its
// stand-in handler answers "/constant" with a shared 1 MiB body and "/own"
// with a 64 KiB body of its own.
//
// Invariants beyond "no crash":
// - the listener answers the bytes with nothing or with responses that
//   begin "HTTP/1.1 ", and after each input a normal request on a new
//   connection is still answered 200 (nothing a connection sends stops the
//   accept loop);
// - the answer is empty exactly when the request head does not parse;
//   otherwise it is one well-formed response: "HTTP/1.1 <3 digits> <reason>",
//   header lines "name: value" with token names and no control bytes, the
//   blank line, and a Content-Length that matches the body (a HEAD answer
//   keeps the length and has no body); the front end accepts it as sendable;
// - the parsed path is already normalised;
// - a route handler runs only for a request that presents one of the
//   daemon's tokens, and never for a write method on a read-only daemon;
// - a relay path that a next hop could resolve above the relay's route
//   (decoding it up to four times, reading "\\" as "/", dropping ";"
//   parameters) is refused by the relay's path check;
// - HTTP/2: whatever the peer sends (a zero window, streams or header
//   blocks never finished, nothing more), the server sends GOAWAY or closes
//   by itself within 5 s while the peer gives no window and reads on, and a
//   request on a new connection is then answered 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/handler.h"
#include "api/request.h"
#include "api/routes.h"
#include "api/writers.h"
#include "api/fake_context.h"
#include "api_http/detail/server.h"
#include "api_http/listener.h"
#include "api_http/raw_format.h"
#include "api_http/relay_ingress.h"
#include "fuzz_check.h"
#include "model/json_writer.h"

namespace qa = quorvane::api;
namespace qf = quorvane::fuzz;

namespace {

enum class HandlerKind { Echo, Silent, Throws, Twice };

struct Calls {
  int count = 0;
  std::string method;
};

bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool icontains(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && icontains(a, b);
}

void fill_routes(qa::testing::FakeContext& ctx, HandlerKind kind, Calls& calls) {
  for (std::size_t i = 0; i < qa::kRouteCount; ++i) {
    const auto id = static_cast<qa::RouteId>(i);
    ctx.table.set(id, [id, kind, &calls](qa::ResponseWriter& w, qa::RouteCall& call) {
      ++calls.count;
      calls.method = call.req.method;
      switch (kind) {
        case HandlerKind::Echo: {
          std::string body = "{\"route\":";
          quorvane::model::append_json_string(body, qa::route_name(id));
          body.append(",\"path\":");
          quorvane::model::append_json_string(body, call.req.path);
          body.append(",\"body_bytes\":").append(std::to_string(call.req.body.size())).append("}");
          qa::write_json_response(w, 200, body);
          break;
        }
        case HandlerKind::Silent: break;
        case HandlerKind::Throws: throw std::runtime_error("handler failed");
        case HandlerKind::Twice:
          qa::write_json_response(w, 200, "{}");
          qa::write_json_response(w, 200, "{}");
          break;
      }
    });
  }
}

void check_response(const std::string& out, bool is_head) {
  qf::check(out.rfind("HTTP/1.1 ", 0) == 0, "status line does not start with HTTP/1.1", out.substr(0, 40));
  qf::check(out.size() >= 13 && std::isdigit(static_cast<unsigned char>(out[9])) &&
                std::isdigit(static_cast<unsigned char>(out[10])) && std::isdigit(static_cast<unsigned char>(out[11])) &&
                out[12] == ' ',
            "status line without a three-digit status", out.substr(0, 40));
  const std::size_t head_end = out.find("\r\n\r\n");
  qf::check(head_end != std::string::npos, "response head not terminated");
  const std::string_view head(out.data(), head_end);
  const std::string_view body = std::string_view(out).substr(head_end + 4);

  std::size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  for (char c : status_line.substr(13)) {
    qf::check(c >= 0x20 && c < 0x7f, "reason phrase holds a control byte", status_line);
  }
  int lengths = 0;
  std::string_view length_value;
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const std::size_t colon = line.find(": ");
    qf::check(colon != std::string_view::npos && colon > 0, "header line without a name", line);
    const std::string_view name = line.substr(0, colon);
    qf::check(std::all_of(name.begin(), name.end(), is_tchar), "header name is not a token", line);
    for (char c : line.substr(colon + 2)) {
      const auto u = static_cast<unsigned char>(c);
      qf::check(u == '\t' || (u >= 0x20 && u != 0x7f), "header value holds a control byte", line);
    }
    if (iequals(name, "content-length")) {
      ++lengths;
      length_value = line.substr(colon + 2);
    }
  }
  qf::check(lengths == 1, "not exactly one Content-Length", head);
  const std::size_t expected = is_head ? 0 : body.size();
  if (!is_head) {
    qf::check(length_value == std::to_string(expected), "Content-Length differs from the body", head);
  } else {
    qf::check(body.empty(), "HEAD answer carries a body", head);
  }
  const auto reply = quorvane::api_http::parse_raw_response(out);
  qf::check(quorvane::api_http::reply_is_sendable(reply), "front end refuses the answer", head);
}

// ---- the listener ----

constexpr std::string_view kListenerToken = "0123456789abcdef0123456789abcdef";

struct Growth {
  std::string_view word;
  std::size_t size;
};
constexpr Growth kGrowths[] = {{"<huge>", 70000}, {"<over>", 65534}, {"<edge>", 65533}, {"<head>", 420000}};

std::string grown(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    bool matched = false;
    for (const Growth& g : kGrowths) {
      if (raw.substr(pos, g.word.size()) == g.word) {
        out.append(g.size, 'a');
        pos += g.word.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(raw[pos++]);
  }
  return out;
}

// One plain listener for the whole run, with a stand-in handler.
class FuzzListener {
 public:
  FuzzListener() {
    char tmpl[] = "/tmp/qv_http_fuzz_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) qf::broken("cannot make the listener's state folder");
    state_ = dir;
    quorvane::api_http::ListenerOptions o;
    o.bind_addr = "127.0.0.1:0";
    o.hooks.master_token = [] { return std::string(kListenerToken); };
    o.state_dir = state_;
    o.shutdown_requested = &stop_;
    o.body_timeout = std::chrono::milliseconds(1000);
    o.hooks.handler = [](std::string_view raw, const quorvane::api_http::ConnFacts&) {
      if (raw.find("x-throw") != std::string_view::npos) throw std::runtime_error("handler fault");
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
    o.hooks.check_head = [](std::string_view raw_head, const quorvane::api_http::ConnFacts&) {
      quorvane::api_http::HeadVerdict verdict;
      if (raw_head.find(kListenerToken) != std::string_view::npos) {
        verdict.credential = quorvane::api_http::CredentialClass::Full;
      } else {
        verdict.refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
      }
      return verdict;
    };
    o.hooks.relay.relay_token = [] { return std::string("fedcba9876543210fedcba9876543210"); };
    o.hooks.relay.egress_role = [] { return false; };
    thread_ = quorvane::api_http::start_api_listener(std::move(o));
    const auto url = state_ / "quorvane" / "api.url";
    for (int i = 0; i < 500 && !std::filesystem::exists(url); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(url);
    std::string text;
    std::getline(in, text);
    if (text.size() <= 17) qf::broken("the listener did not start");
    port_ = static_cast<unsigned short>(std::stoi(text.substr(17)));
  }
  ~FuzzListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  // Sends the bytes, shuts the sending side when `half_close` (a request
  // still waiting for its answer is then dropped, as for any client that
  // stops sending), and returns everything read until the listener closes
  // (bounded by a receive time-out).
  std::string exchange(std::string_view bytes, bool half_close) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) qf::broken("socket failed");
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      if (half_close) ::shutdown(fd, SHUT_WR);
      char buf[65536];
      while (true) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        if (n < 0 && got.empty()) got = std::string("receive failed: ") + std::strerror(errno);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    } else {
      got = std::string("connect failed: ") + std::strerror(errno);
    }
    ::close(fd);
    return got;
  }

 private:
  std::filesystem::path state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  unsigned short port_ = 0;
};

// ---- the HTTP/2 server ----

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kHeaders = 1, kSettings = 4, kGoaway = 7;

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = payload.size();
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) qf::broken("socket failed");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) qf::broken("connect failed", std::strerror(errno));
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server may close first
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The frames the server sends, read until `done` holds for one of them or
// the server closes. False when neither happens within the receive time-out.
template <class Done>
bool read_frames(int fd, Done done) {
  std::string buf;
  char chunk[65536];
  while (true) {
    while (buf.size() >= 9) {
      const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[0])) << 16) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(buf[1])) << 8) |
                              static_cast<unsigned char>(buf[2]);
      if (buf.size() < 9 + len) break;
      const auto type = static_cast<std::uint8_t>(buf[3]);
      const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[5]) & 0x7f) << 24) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[6])) << 16) |
                                   (static_cast<std::uint32_t>(static_cast<unsigned char>(buf[7])) << 8) |
                                   static_cast<unsigned char>(buf[8]);
      if (done(type, stream, std::string_view(buf).substr(9, len))) return true;
      buf.erase(0, 9 + len);
    }
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// One HTTP/2 server for the whole run, on a runtime of its own.
class FuzzH2Server {
 public:
  FuzzH2Server() : acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    constant_.assign(1 << 20, 'C');
    quorvane::api_http::ApiHooks hooks;
    hooks.master_token = [] { return std::string(kListenerToken); };
    hooks.handler = [this](std::string_view raw, const quorvane::api_http::ConnFacts&) {
      quorvane::api_http::RawAnswer a;
      if (raw.rfind("GET /constant ", 0) == 0) {
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(constant_.size()) + "\r\n\r\n";
        a.shared = quorvane::lib::SharedBody{constant_, nullptr};
      } else if (raw.rfind("GET /own ", 0) == 0) {
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'o');
      } else {
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      }
      return a;
    };
    hooks.relay.relay_token = [] { return std::string("fedcba9876543210fedcba9876543210"); };
    hooks.relay.egress_role = [] { return false; };
    services_.emplace(std::move(hooks), 8, 1000, std::chrono::milliseconds(100));
    services_->idle_timeout = std::chrono::milliseconds(100);
    services_->write_timeout = std::chrono::milliseconds(100);
    services_->max_held_reply_bytes = 256 * 1024;
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FuzzH2Server() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    services_->pool.shutdown();
  }
  unsigned short port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (!ec) {
        boost::asio::co_spawn(
            ioc_,
            [this, s = std::move(socket)]() mutable -> boost::asio::awaitable<void> {
              boost::beast::tcp_stream stream(std::move(s));
              const quorvane::api_http::ApiConnContext ctx{};
              co_await quorvane::api_http::detail::serve_http2(stream, ctx, *services_);
            },
            boost::asio::detached);
      }
      accept();
    });
  }

  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<quorvane::api_http::detail::ListenerServices> services_;
  std::string constant_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void check_h2(std::string_view raw) {
  static FuzzH2Server server;
  {
    const int fd = connect_loopback(server.port());
    send_all(fd, raw);
    // Read on (the kernel takes the bytes) but give no window: the server's
    // clocks must end the connection.
    const bool ended = read_frames(fd, [](std::uint8_t type, std::uint32_t, std::string_view) { return type == kGoaway; });
    ::close(fd);
    qf::check(ended, "HTTP/2 connection held past the server's clocks");
  }
  // A request on a new connection: GET / (":method GET", ":scheme http",
  // ":path /" from the static table, ":authority x") is answered 200
  // (":status 200").
  const int fd = connect_loopback(server.port());
  send_all(fd, std::string(kPreface) + h2_frame(kSettings, 0, 0, {}) +
                   h2_frame(kHeaders, 0x5, 1, "\x82\x86\x84\x01\x01x"));
  bool ok = false;
  read_frames(fd, [&ok](std::uint8_t type, std::uint32_t stream, std::string_view payload) {
    if (type == kGoaway) return true;
    if (type != kHeaders || stream != 1) return false;
    ok = !payload.empty() && static_cast<unsigned char>(payload[0]) == 0x88;
    return true;
  });
  ::close(fd);
  qf::check(ok, "HTTP/2 server stopped answering after an input");
}

void check_listener(std::string_view raw) {
  static FuzzListener listener;
  const std::string reply = listener.exchange(grown(raw), true);
  qf::check(reply.empty() || reply.rfind("HTTP/1.1 ", 0) == 0 || reply.rfind("receive failed: ", 0) == 0,
            "listener reply is not HTTP/1.1",
            std::string_view(reply).substr(0, 40));
  const std::string next = listener.exchange("GET /tabs HTTP/1.1\r\nConnection: close\r\n\r\n", false);
  qf::check(next.rfind("HTTP/1.1 200 ", 0) == 0, "listener stopped answering after an input",
            std::string_view(next).substr(0, 40));
}

}  // namespace

// ---- the relay's path check ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_once(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A next hop that decodes the path `decodes` times, reads "\" as "/" and
// drops ";" parameters, then resolves dot segments: whether it climbs above
// the point where the path starts.
bool next_hop_climbs(std::string_view sub_path, int decodes) {
  std::string path(sub_path);
  for (int i = 0; i < decodes; ++i) path = decode_once(path);
  std::replace(path.begin(), path.end(), '\\', '/');
  long depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "..") {
      if (--depth < 0) return true;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

void check_relay_path(std::string_view raw) {
  const std::size_t space = raw.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view target = raw.substr(space + 1);
  target = target.substr(0, target.find_first_of(" \r\n"));
  target = target.substr(0, target.find('?'));
  namespace ah = quorvane::api_http;
  if (!ah::is_relay_path(target)) return;
  const std::string_view sub_path = target.substr(ah::kRelayMount.size());
  for (int decodes = 0; decodes <= 4; ++decodes) {
    if (next_hop_climbs(sub_path, decodes)) {
      qf::check(ah::relay_path_has_dot_segment(sub_path), "a relay path that climbs on a next hop passed", sub_path);
      return;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view raw = qf::as_text(data + 1, size - 1);

  qa::testing::FakeContext ctx;
  ctx.ro = (flags & 2) != 0;
  ctx.tabs.push_back({"t1", qa::ShareTokens{std::string("rwtok000"), std::string("rotok000")}});
  ctx.tabs.push_back({"t2", qa::ShareTokens{std::nullopt, std::string("rotok222")}});
  ctx.ring.push_back({});
  Calls calls;
  fill_routes(ctx, static_cast<HandlerKind>((flags >> 2) & 3), calls);
  if (flags & 16) ctx.claims = "";

  if (raw.substr(0, kPreface.size()) == kPreface) {
    check_h2(raw);
  } else {
    check_listener(raw);
  }

  check_relay_path(raw);

  qa::PeerInfo peer;
  peer.is_loopback = (flags & 1) != 0;
  const std::string out = qa::handle_api_request(raw, peer, ctx);

  const auto head = qa::parse_request_head(raw);
  qf::check(out.empty() == !head.has_value(), "empty answer differs from an unparsable head");
  if (!head) return 0;
  check_response(out, head->request.is_head);
  std::string path = head->request.path;
  qf::check(!qa::normalise_path(path), "parsed path is not normalised", path);

  if (calls.count > 0) {
    qf::check(calls.count == 1, "more than one route handler ran");
    const bool has_token = icontains(raw, qa::testing::kMaster) || icontains(raw, qa::testing::kPeer) ||
                           icontains(raw, "rwtok000") || icontains(raw, "rotok000") || icontains(raw, "rotok222");
    qf::check(has_token, "a route handler ran without any token presented");
    if (ctx.ro) {
      const std::string& m = calls.method;
      qf::check(m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE", "write reached a read-only daemon", m);
    }
  }
  return 0;
}
