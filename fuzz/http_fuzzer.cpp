// Any bytes as a raw HTTP/1.1 request into the API handler, with a stand-in
// daemon state, and the same bytes sent to a real plain listener on a
// loopback port. The first byte picks the connection and state facts (peer
// on loopback, read-only daemon, how the route handlers behave); the rest is
// the request. In the bytes sent to the listener the words "<huge>",
// "<over>", "<edge>" and "<head>" grow into runs of 70,000, 65,534, 65,533
// and 420,000 bytes, so that fields of those sizes come within reach of the
// dictionary's short words.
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
//   daemon's tokens, and never for a write method on a read-only daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "api_http/listener.h"
#include "api_http/raw_format.h"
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
      if (raw_head.find(kListenerToken) != std::string_view::npos) return std::string();
      return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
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

  check_listener(raw);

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
