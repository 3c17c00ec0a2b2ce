/*
 * Turns the raw bytes of one HTTP request into the API's answer. handle parses the head, refuses
 * an oversized or short body, lets a static handler answer a GET without a credential, and checks
 * the master, peer and share tokens. dispatch then routes through match_route to an inline answer
 * or a RouteTable handler, which must write exactly one response. For bodies taken piece by piece,
 * check_request_head judges the head alone, and start_streamed_request runs the same checks before
 * it hands back a RouteStreamedRequest. Each public entry catches exceptions and answers 500.
 */
#include "api/handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "api/auth.h"
#include "api/json_text.h"
#include "api/request.h"
#include "api/routes.h"
#include "lib/path_segment.h"
#include "api/tab_key.h"
#include "api/text_util.h"
#include "api/writers.h"
#include "lib/unix_time.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kLogTarget = "quorvane::api";
constexpr std::uint64_t kMiB = 1024 * 1024;
// 4 MiB for most requests and 100 MiB for uploads; limit_for picks between them.
constexpr std::uint64_t kBodyLimit = 4 * kMiB;
constexpr std::uint64_t kUploadBodyLimit = 100 * kMiB;
constexpr std::string_view kUploadSuffix = "/files";
constexpr std::string_view kShareTokenPrefix = "/tabs/by-id/";

constexpr std::string_view kBodyTooLarge = "request body exceeds {} MiB limit";
constexpr std::string_view kCouldNotReadBody = "could not read body";
constexpr std::string_view kInvalidToken = "invalid or missing token";
constexpr std::string_view kShareTokenReadOnly = "share token is read-only";
constexpr std::string_view kReadOnlyMode = "quorvane is running in --read-only mode";
constexpr std::string_view kMethodNotAllowed = "method not allowed";
constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kLogsLoopbackOnly = "logs are readable from 127.0.0.1 only";
constexpr std::string_view kNotImplemented = "not implemented";
constexpr std::string_view kInternalError = "internal server error";
constexpr std::string_view kUnauthorizedLog = "API: 401 unauthorized request to ";

constexpr std::uint64_t kLogsDefaultLines = 200;
constexpr std::uint64_t kLogsMaxLines = 500;

// Example: POST /tabs/a/files gets 104857600 bytes, while GET on the same path or POST
// /tabs/a/input gets 4194304.
std::uint64_t limit_for(std::string_view method, std::string_view normalised_path) {
  return (method == "POST" && ends_with(normalised_path, kUploadSuffix)) ? kUploadBodyLimit : kBodyLimit;
}

std::string body_too_large_message(std::uint64_t limit) {
  std::string msg(kBodyTooLarge);
  // The message holds one "{}", replaced by the whole number of MiB: a limit of 4194304 gives "4".
  msg.replace(msg.find("{}"), 2, std::to_string(limit / kMiB));
  return msg;
}

void refuse_unauthorized(ResponseWriter& w, const ApiRequest& req, ApiContext& ctx) {
  // Only the path is logged, never the token presented.
  std::string line(kUnauthorizedLog);
  line.append(req.path);
  ctx.debug_log(kLogTarget, line);
  write_auth_error(w, 401, kInvalidToken, req.accepts_html);
}

// Answered means a response is already in the writer and nothing further may run.
enum class AuthOutcome { Accepted, Answered };

enum class Credential { Master, Limited, Unauthorized, ShareReadOnly };

// Which of the daemon's credentials the request presents, and whether it
// covers this method and path. No side effect.
Credential check_credential(const ApiRequest& req, ApiContext& ctx) {
  // The master token is checked first and opens every path; without a token nothing else can
  // match.
  if (master_token_matches(ctx.master_token(), req.token)) return Credential::Master;
  if (!req.token) return Credential::Unauthorized;
  const std::string& token = *req.token;
  // A peer token opens only the paths on its list; on any other path it falls through to the
  // share-token check.
  if (check_remote_token(token, ctx.peer_token()) && is_peer_token_path(req.method, req.path)) {
    return Credential::Limited;
  }
  // Share tokens work only on /tabs/by-id/<id>/<surface>, with the surface exactly one word. So
  // /tabs/by-id/a/outbox/f.txt has surface "outbox/f.txt" and is refused.
  if (!starts_with(req.path, kShareTokenPrefix)) return Credential::Unauthorized;
  const std::string_view rest = std::string_view(req.path).substr(kShareTokenPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !is_share_surface(rest.substr(slash + 1))) return Credential::Unauthorized;
  // The id segment is decoded before the lookup, since tab ids are compared byte for byte.
  const std::optional<ShareTokens> tokens = ctx.share_tokens_for_tab(lib::decode_path_segment(rest.substr(0, slash)));
  if (!tokens) return Credential::Unauthorized;
  switch (check_share_token(token, rest.substr(slash + 1), req.method, *tokens)) {
    case ShareTokenCheck::Allowed: return Credential::Limited;
    case ShareTokenCheck::ReadOnlyRefused: return Credential::ShareReadOnly;
    case ShareTokenCheck::NoMatch: break;
  }
  return Credential::Unauthorized;
}

// Answers a refused credential (None); otherwise the credential that holds.
CredentialHeld credential_or_refusal(ResponseWriter& w, const ApiRequest& req, ApiContext& ctx) {
  // A read-only share token on a write surface gets 403; every other refusal gets 401 and a debug
  // line.
  switch (check_credential(req, ctx)) {
    case Credential::Master: return CredentialHeld::Master;
    case Credential::Limited: return CredentialHeld::Limited;
    case Credential::ShareReadOnly:
      write_auth_error(w, 403, kShareTokenReadOnly, req.accepts_html);
      return CredentialHeld::None;
    case Credential::Unauthorized: break;
  }
  refuse_unauthorized(w, req, ctx);
  return CredentialHeld::None;
}

// Decides whether the caller may go on. Every accepted request wakes the main
// loop exactly once and leaves its debug line; refusals leave no trace but
// theirs. `held` is the credential of an accepted request.
AuthOutcome authenticate(ResponseWriter& w, const ApiRequest& req, ApiContext& ctx,
                         CredentialHeld* held = nullptr) {
  const CredentialHeld credential = credential_or_refusal(w, req, ctx);
  if (credential == CredentialHeld::None) return AuthOutcome::Answered;
  if (held) *held = credential;
  // The wake comes only after the credential holds, so a refused request never counts as activity.
  ctx.wake_main_loop();
  std::string line = "API: ";
  line.append(req.method).append(" ").append(req.path);
  ctx.debug_log(kLogTarget, line);
  return AuthOutcome::Accepted;
}

// The first check of every request, before its body is read: a body larger
// than the route takes is answered 413. True when answered.
bool refuse_oversized(ResponseWriter& w, const ApiRequest& req) {
  const std::uint64_t limit = limit_for(req.method, req.path);
  // content_length is the header's value, so this check runs before any body byte is looked at.
  if (req.content_length <= limit) return false;
  write_json_error(w, 413, body_too_large_message(limit));
  return true;
}

// Whether the request is a static file's, which is answered without a
// credential (and without looking at its body).
bool serves_static(const ApiRequest& req, ApiContext& ctx) {
  // Only the static handler's yes or no counts here. Its output goes to a scratch writer and is
  // dropped, and handle runs it again for the real answer.
  if (req.method != "GET") return false;
  const StaticHandler* serve_static = ctx.routes().static_handler();
  if (serve_static == nullptr) return false;
  ResponseWriter scratch;
  return (*serve_static)(scratch, req);
}

void answer_logs(ResponseWriter& w, const ApiRequest& req, const PeerInfo& peer, ApiContext& ctx) {
  if (!peer.is_loopback) {
    write_json_error(w, 403, kLogsLoopbackOnly);
    return;
  }
  // Lines default to 200 and are capped at 500: a request for 1000 gets 500, and 0 skips the ring
  // and answers an empty array.
  const std::uint64_t n = std::min(req.lines.value_or(kLogsDefaultLines), kLogsMaxLines);
  std::vector<LogLine> lines;
  if (n > 0) lines = ctx.log_ring_tail(static_cast<std::size_t>(n));
  // The ring never holds more than asked; keep the newest should it do so.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  std::string body = "{\"lines\":";
  body.append(log_lines_json_array(lines));
  body.push_back('}');
  write_json_response(w, 200, body);
}

void answer_claims(ResponseWriter& w, ApiContext& ctx) {
  // One timestamp both filters the leases and is reported as now_ms, so the two agree.
  const std::uint64_t now = lib::unix_millis_now();
  const std::string claims = ctx.live_claims_json(now);
  // An empty text is no JSON array at all and is taken as the context's failure.
  if (claims.empty()) {
    write_json_error(w, 500, kInternalError);
    return;
  }
  std::string body = "{\"claims\":";
  body.append(claims);
  body.append(",\"now_ms\":");
  body.append(std::to_string(now));
  body.push_back('}');
  write_json_response(w, 200, body);
}

bool is_write_method(std::string_view method) {
  // GET, HEAD and any other method count as reads.
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

void dispatch(ResponseWriter& w, ApiRequest& req, const PeerInfo& peer, ApiContext& ctx) {
  // The read-only refusal comes before routing, so even a write to an unknown path answers 403
  // rather than 404 or 405.
  if (ctx.read_only() && is_write_method(req.method)) {
    write_json_error(w, 403, kReadOnlyMode);
    return;
  }
  const RouteMatch m = match_route(req.method, req.path);
  // Inline routes are answered here, without a RouteTable handler.
  switch (m.inline_route) {
    case InlineRoute::Logs:
      answer_logs(w, req, peer, ctx);
      return;
    case InlineRoute::Claims:
      answer_claims(w, ctx);
      return;
    case InlineRoute::None:
      break;
  }
  if (!m.route) {
    if (fallback_is_method_not_allowed(req.path)) {
      write_json_error(w, 405, kMethodNotAllowed);
    } else {
      write_json_error(w, 404, kNotFound);
    }
    return;
  }
  const RouteHandler* handler = ctx.routes().get(*m.route);
  // A matched route that the table has no handler for answers 501, unlike a path that matched
  // nothing.
  if (handler == nullptr) {
    write_json_error(w, 501, kNotImplemented);
    return;
  }
  RouteCall call{req, ctx, peer.is_loopback, peer.connection, peer.queued};
  (*handler)(w, call);
  if (w.responses() != 1) {
    // A handler must write exactly one complete response; anything else
    // cannot be sent as it stands.
    w.clear();
    write_json_error(w, 500, kInternalError);
  }
}

void handle(ResponseWriter& w, std::string_view raw, const PeerInfo& peer, ApiContext& ctx, bool& is_head,
            CredentialHeld& held) {
  std::optional<ParsedHead> head = parse_request_head(raw);
  // A head that does not parse leaves the writer empty, and the caller's answer has no bytes.
  if (!head) return;
  ApiRequest& req = head->request;
  // Set before any refusal, so a refused HEAD request also loses its body.
  is_head = req.is_head;

  if (refuse_oversized(w, req)) return;
  if (req.content_length > 0) {
    const std::size_t available = raw.size() - head->body_offset;
    // The whole body must already be in `raw`, and bytes past content_length are ignored. Example:
    // Content-Length 10 with 6 bytes after the head answers 400.
    if (available < req.content_length) {
      write_json_error(w, 400, kCouldNotReadBody);
      return;
    }
    req.body.assign(raw.substr(head->body_offset, static_cast<std::size_t>(req.content_length)));
  }

  // Static files are tried before any credential check. A handler that declines may have written
  // part of a response, which clear discards.
  if (req.method == "GET") {
    if (const StaticHandler* serve_static = ctx.routes().static_handler()) {
      if ((*serve_static)(w, req)) return;
      w.clear();
    }
  }

  // `held` receives the credential only when the request is accepted; otherwise it stays None.
  if (authenticate(w, req, ctx, &held) != AuthOutcome::Accepted) return;
  dispatch(w, req, peer, ctx);
}

// A HEAD answer keeps the GET answer's head, Content-Length included, and
// drops the body bytes.
void drop_body(std::string& response) {
  // Everything up to and including the blank line that ends the head is kept.
  const std::size_t end = response.find("\r\n\r\n");
  if (end != std::string::npos) response.resize(end + 4);
}

// A handler's response as an answer; a handler that did not write exactly
// one complete response is answered 500.
ApiAnswer take_answer(ResponseWriter& w) {
  // The same check dispatch makes, applied to answers built outside handle.
  if (w.responses() != 1) {
    w.clear();
    write_json_error(w, 500, kInternalError);
  }
  ApiAnswer answer;
  answer.file = w.take_file();
  answer.shared = w.take_shared();
  answer.raw = w.take();
  return answer;
}

// A refusal as one text: the written head and its body, shared or not.
std::string take_refusal(ResponseWriter& w) {
  ApiAnswer answer = take_answer(w);
  // A refusal is sent as one text, so the shared bytes join the head, and any file part is
  // dropped.
  answer.raw.append(answer.shared.bytes);
  return std::move(answer.raw);
}

ApiAnswer internal_error_answer() {
  ResponseWriter w;
  write_json_error(w, 500, kInternalError);
  return take_answer(w);
}

// Adapts a route's body writer to the streamed interface. Body pieces go straight to the writer,
// and finish builds the single answer, carrying the credential found at the start.
class RouteStreamedRequest final : public StreamedRequest {
 public:
  RouteStreamedRequest(std::unique_ptr<RouteBodyWriter> writer, CredentialHeld credential)
      : writer_(std::move(writer)), credential_(credential) {}

  bool write(std::string_view piece) override {
    try {
      // An exception while taking a piece is reported as false instead of leaving the class.
      return writer_->write(piece);
    } catch (...) {
      return false;
    }
  }

  ApiAnswer finish() override {
    ResponseWriter w;
    try {
      writer_->finish(w);
    } catch (...) {
      // A failed finish answers 500 and leaves the credential at None.
      return internal_error_answer();
    }
    ApiAnswer answer = take_answer(w);
    answer.credential = credential_;
    return answer;
  }

 private:
  std::unique_ptr<RouteBodyWriter> writer_;
  CredentialHeld credential_;
};

// The steps of handle() up to the body, for a route that takes its body
// piece by piece.
StreamedStart start_streamed(std::string_view raw_head, const PeerInfo& peer, ApiContext& ctx) {
  // An empty start (no request and no refusal) tells the caller the route takes no streamed body.
  StreamedStart start;
  std::optional<ParsedHead> head = parse_request_head(raw_head);
  if (!head) return start;
  ApiRequest& req = head->request;
  const RouteMatch m = match_route(req.method, req.path);
  // Only routes that the table gives a streamed handler qualify, and no static check runs on this
  // path.
  const StreamedRouteHandler* handler = m.route ? ctx.routes().get_streamed(*m.route) : nullptr;
  if (handler == nullptr) return start;

  ResponseWriter w;
  CredentialHeld held = CredentialHeld::None;
  // Unlike in handle, the read-only check comes after authentication here, so an unauthenticated
  // write answers 401 rather than 403.
  if (refuse_oversized(w, req) || authenticate(w, req, ctx, &held) != AuthOutcome::Accepted) {
    start.refusal = take_refusal(w);
    return start;
  }
  if (ctx.read_only() && is_write_method(req.method)) {
    write_json_error(w, 403, kReadOnlyMode);
    start.refusal = take_refusal(w);
    return start;
  }
  RouteCall call{req, ctx, peer.is_loopback, peer.connection, peer.queued};
  std::unique_ptr<RouteBodyWriter> writer = (*handler)(w, call);
  // The handler must return a writer and write nothing; a response it wrote, or a null writer,
  // becomes the refusal.
  if (writer && w.responses() == 0) {
    start.request = std::make_unique<RouteStreamedRequest>(std::move(writer), held);
  } else {
    start.refusal = take_refusal(w);
  }
  return start;
}

}  // namespace

StreamedStart start_streamed_request(std::string_view raw_head, const PeerInfo& peer, ApiContext& ctx) {
  try {
    return start_streamed(raw_head, peer, ctx);
  } catch (...) {
    StreamedStart start;
    start.refusal = internal_error_answer().raw;
    return start;
  }
}

bool may_stream_body(std::string_view method, std::string_view target) {
  // True only for a POST whose normalised path ends in /files, the one case with the larger limit.
  return method == "POST" && body_limit_for(method, target) > kBodyLimit;
}

ApiAnswer answer_api_request(std::string_view raw, const PeerInfo& peer, ApiContext& ctx) {
  ResponseWriter w;
  bool is_head = false;
  CredentialHeld held = CredentialHeld::None;
  try {
    // The writer is cleared on any exception, so a half-written response is never returned.
    handle(w, raw, peer, ctx, is_head, held);
  } catch (const std::exception&) {
    w.clear();
    write_json_error(w, 500, kInternalError);
  } catch (...) {
    w.clear();
    write_json_error(w, 500, kInternalError);
  }
  ApiAnswer answer;
  answer.file = w.take_file();
  answer.shared = w.take_shared();
  answer.raw = w.take();
  answer.credential = held;
  // HEAD keeps the head with its Content-Length and drops the body, the file and the shared bytes.
  if (is_head) {
    drop_body(answer.raw);
    answer.file.reset();
    answer.shared = {};
  }
  return answer;
}

std::string handle_api_request(std::string_view raw, const PeerInfo& peer, ApiContext& ctx) {
  ApiAnswer answer = answer_api_request(raw, peer, ctx);
  // The answer is flattened into one string: the head, then the shared bytes, then the file's
  // bytes.
  answer.raw.append(answer.shared.bytes);
  if (answer.file) {
    // The announced length is what is appended; a file that shrank leaves
    // the text short of it, as a cut connection would.
    std::string& out = answer.raw;
    std::uint64_t done = 0;
    char buf[65536];
    while (done < answer.file->length) {
      const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, answer.file->length - done);
      // pread reads at offsets 0 up to length without moving the descriptor's offset. EINTR
      // retries, while an error or end of file stops early.
      const ssize_t n = ::pread(answer.file->fd.get(), buf, static_cast<std::size_t>(want), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
  }
  return std::move(answer.raw);
}

HeadCheck check_request_head(std::string_view raw_head, const PeerInfo&, ApiContext& ctx) {
  // Judges a request from its head alone. No refusal means the full handler decides, and an
  // accepted credential neither wakes the main loop nor logs the accept line.
  HeadCheck check;
  ResponseWriter w;
  try {
    std::optional<ParsedHead> head = parse_request_head(raw_head);
    if (!head) return check;  // the full handler answers what does not parse
    const ApiRequest& req = head->request;
    if (refuse_oversized(w, req)) {
      check.refusal = w.text();
      return check;
    }
    // A static GET needs no credential, so it passes with credential None and no refusal.
    if (serves_static(req, ctx)) return check;
    check.credential = credential_or_refusal(w, req, ctx);
    if (check.credential == CredentialHeld::None) check.refusal = w.text();
  } catch (...) {
    w.clear();
    write_json_error(w, 500, kInternalError);
    check.refusal = w.text();
    check.credential = CredentialHeld::None;
  }
  return check;
}

std::uint64_t body_limit_for(std::string_view method, std::string_view target) {
  // The query is cut off and the path normalised, so /tabs/a/files?x=1 gets the upload limit.
  std::string path(target.substr(0, target.find('?')));
  normalise_path(path);
  // HEAD is judged as GET, whatever the case of its letters.
  const std::string_view m = lib::ascii_iequals(method, "head") ? std::string_view("GET") : method;
  return limit_for(m, path);
}

bool answer_reads_tab_folder(std::string_view method, std::string_view target) {
  if (method != "GET" && !lib::ascii_iequals(method, "head")) return false;
  std::string path(target.substr(0, target.find('?')));
  normalise_path(path);
  // The route is matched as GET, so HEAD gets the same result.
  const std::optional<RouteId> route = match_route("GET", path).route;
  return route == RouteId::GetFiles || route == RouteId::GetOutboxFile || route == RouteId::GetBoxListing;
}

bool is_loopback_address(std::string_view ip) {
  if (ip == "::1") return true;
  // Dotted quad whose first number is 127.
  if (!starts_with(ip, "127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= ip.size()) {
    const std::size_t dot = std::min(ip.find('.', pos), ip.size());
    const std::string_view part = ip.substr(pos, dot - pos);
    const auto v = parse_u64_decimal(part);
    if (part.empty() || part.front() == '+' || !v || *v > 255) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace quorvane::api
