// Any bytes as a raw HTTP/1.1 request into the API handler, with a stand-in
// daemon state. The first byte picks the connection and state facts (peer on
// loopback, read-only daemon, how the route handlers behave); the rest is
// the request as the front end hands it over.
//
// Invariants beyond "no crash":
// - the answer is empty exactly when the request head does not parse;
//   otherwise it is one well-formed response: "HTTP/1.1 <3 digits> <reason>",
//   header lines "name: value" with token names and no control bytes, the
//   blank line, and a Content-Length that matches the body (a HEAD answer
//   keeps the length and has no body); the front end accepts it as sendable;
// - the parsed path is already normalised;
// - a route handler runs only for a request that presents one of the
//   daemon's tokens, and never for a write method on a read-only daemon.
#include <algorithm>
#include <cctype>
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
