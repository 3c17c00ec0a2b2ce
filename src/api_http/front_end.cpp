// The HTTP front end: the three branches of every request (terminal stream,
// relay ingress, raw hand-off to the byte-level handler).
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_http/detail/server.h"
#include "api_http/log_bridge.h"
#include "api_http/raw_format.h"
#include "api_http/relay_ingress.h"
#include "api_http/ws_path.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kBadBody = "bad body";
// What a credential check that failed gives: a 500, never a pass.
constexpr std::string_view kUncheckedHead = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// Runs `job` on the blocking pool and resumes the awaiting coroutine on
// its own executor with its result. A job that throws gives the result's
// default value (for a raw answer: the empty text).
template <class Job, class Result = std::invoke_result_t<Job&>>
asio::awaitable<Result> run_blocking(BlockingPool& pool, Job job) {
  auto initiate = [&pool](auto handler, Job job) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.submit([handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
      Result result;
      try {
        result = job();
      } catch (...) {
        result = Result();
      }
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

// A relayed reply that cannot be sent: 502, no headers, no body.
FrontReply relay_unusable_reply() {
  FrontReply r;
  r.status = 502;
  return r;
}

FrontReply bad_body_reply() {
  FrontReply r;
  r.status = 400;
  r.body = std::string(kBadBody);
  return r;
}

asio::awaitable<FrontReply> relay_ingress(const FrontRequest& req, BodySource& body,
                                          ListenerServices& services) {
  const std::string_view path = request_path(req.target);
  const std::string sub_path(path.substr(kRelayMount.size()));
  const bool egress = services.hooks.relay.egress_role && services.hooks.relay.egress_role();
  const std::string_view hop = egress ? "egress" : "local";

  if (sub_path == kRelayHelloPath && (req.method == "GET" || req.method == "HEAD")) {
    co_return json_response(req.method == "HEAD");
  }

  const std::string presented = presented_relay_credential(req.headers);
  const std::string relay_token = services.hooks.relay.relay_token ? services.hooks.relay.relay_token() : "";
  const std::string master_token = services.hooks.master_token ? services.hooks.master_token() : "";
  std::optional<std::string_view> reason = relay_refusal_reason(presented, relay_token, master_token);
  // A relay token is never empty; without one nothing matches.
  if (relay_token.empty() && !reason) reason = kRelayNoCredential;
  if (reason) {
    api_log_repeated(std::string("401 ").append(hop).append(" ").append(*reason),
                      relay_refusal_log_line(req.method, sub_path, hop, presented, *reason));
    co_return text_response(401, relay_refusal_text(hop, *reason));
  }

  std::string bytes;
  const auto outcome = co_await body.read_all(kRelayBodyLimit, bytes);
  if (outcome == BodySource::Outcome::TooLarge) co_return text_response(413, kRelayBodyTooLarge);
  if (outcome != BodySource::Outcome::Ok) co_return text_response(400, kRelayBadBody);
  // Refused after its body is read, so the client sees a plain answer.
  if (relay_path_has_dot_segment(sub_path)) {
    api_log_repeated("400 dot segment", relay_dot_segment_log_line(req.method, sub_path));
    co_return text_response(400, kRelayDotSegment);
  }

  if (!services.hooks.relay.forward) {
    // No forwarder: its answer for an instance without a relay endpoint.
    co_return text_response(502, std::string(kRelayErrorPrefix) + std::string(kRelayNotConfigured));
  }

  RelayForwardRequest forward;
  forward.forward_target = sub_path;
  if (const auto q = req.target.find('?'); q != std::string::npos) forward.forward_target += req.target.substr(q);
  const auto* content_type = find_header(req.headers, "content-type");
  forward.content_type =
      content_type && is_visible_ascii(*content_type) ? *content_type : std::string(kContentTypeJson);
  forward.body = std::move(bytes);
  forward.egress_role = egress;
  forward.is_post = req.method == "POST";

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto streamed = std::make_shared<StreamedBody>(executor);
  services.track_relayed(streamed);
  // A client that leaves frees its forwarder at once, also while the
  // upstream is silent.
  body.when_client_gone([weak = std::weak_ptr<StreamedBody>(streamed)] {
    if (auto gone = weak.lock()) gone->abandon();
  });
  services.relay_pool.submit([forwarder = services.hooks.relay.forward, forward = std::move(forward), streamed]() mutable {
    RelaySinkImpl sink(streamed);
    try {
      forwarder(std::move(forward), sink);
    } catch (...) {
      // A crashed forwarder leaves the head unanswered ("forward task
      // died"), or a body it had begun cut.
      sink.cut();
    }
  });

  std::optional<RelayEvent> first = co_await streamed->next();
  if (first && std::holds_alternative<RelayErrorEvent>(*first)) {
    streamed->abandon();
    co_return text_response(502, std::string(kRelayErrorPrefix) + std::get<RelayErrorEvent>(*first).text);
  }
  if (!first || !std::holds_alternative<RelayHeadEvent>(*first)) {
    streamed->abandon();
    co_return text_response(502, kRelayTaskDied);
  }
  auto& head = std::get<RelayHeadEvent>(*first);
  FrontReply reply;
  reply.status = head.status;
  if (head.content_type) reply.headers.emplace_back("content-type", std::move(*head.content_type));
  reply.streamed_body = std::move(streamed);
  co_return reply;
}

// A body larger than the general limit is read only for a head whose
// credential holds: anyone else gets the handler's refusal at once, and the
// body is never read. A body declared over the route's limit is left to the
// 413 answer, which comes before authentication.
asio::awaitable<std::optional<FrontReply>> refuse_before_large_body(const FrontRequest& req, BodySource& body,
                                                                    std::uint64_t limit, const ConnFacts& facts,
                                                                    ListenerServices& services) {
  if (limit <= kGeneralBodyLimit || !services.hooks.check_head) co_return std::nullopt;
  const std::optional<std::uint64_t> declared = body.declared_length();
  if (declared && (*declared <= kGeneralBodyLimit || *declared > limit)) co_return std::nullopt;
  std::string head = serialize_raw_request(req.method, req.target, req.headers, declared.value_or(0));
  auto job = [check = services.hooks.check_head, head = std::move(head), facts]() {
    try {
      return check(head, facts);
    } catch (...) {
      return std::string(kUncheckedHead);
    }
  };
  RawAnswer answer = co_await run_blocking(services.pool, std::move(job));
  std::string refusal = std::move(answer.raw);
  if (refusal.empty()) co_return std::nullopt;
  FrontReply reply = parse_raw_response(std::move(refusal));
  if (!reply_is_sendable(reply)) co_return unusable_reply();
  co_return reply;
}

// The front end's reply from a raw answer (a sink's or the handler's).
FrontReply reply_of(RawAnswer answer) {
  FrontReply reply = parse_raw_response(std::move(answer.raw));
  reply.file_body = std::move(answer.file);
  reply.shared_body = std::move(answer.shared);
  if (!reply_is_sendable(reply)) return unusable_reply();
  return reply;
}

// Hands a raw request (head and body) to the byte-level handler.
asio::awaitable<FrontReply> handle_raw(std::string raw, const ConnFacts& facts, ListenerServices& services) {
  if (!services.hooks.handler) co_return unusable_reply();
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto job = [handler = services.hooks.handler, raw = std::move(raw), facts]() { return handler(raw, facts); };
  RawAnswer answer = co_await run_blocking(services.pool, std::move(job));
  co_return reply_of(std::move(answer));
}

// A body over the route's limit: the handler refuses on the declared length
// limit + 1 before reading any body.
asio::awaitable<FrontReply> answer_too_large(const FrontRequest& req, std::uint64_t limit, const ConnFacts& facts,
                                             ListenerServices& services) {
  std::string raw = serialize_raw_request(req.method, req.target, req.headers, limit + 1);
  co_return co_await handle_raw(std::move(raw), facts, services);
}

// A streamed body goes to its sink in runs of this many bytes: large enough
// that handing a run to a worker costs little beside writing it, small
// enough that memory stays flat whatever the body's size.
constexpr std::size_t kSinkRunBytes = 1024 * 1024;

// What writing one run gives back: whether the sink took it, and the run's
// buffer for the next one.
struct SinkWrite {
  bool ok = false;
  std::string buffer;
};

// The body of a request to a streamed-body route. Its head is answered, or
// its sink opened, before any body byte is read; the body then goes to the
// sink run by run and never whole into memory. None: the route takes its
// body the buffered way.
asio::awaitable<std::optional<FrontReply>> stream_body(const FrontRequest& req, BodySource& body, std::uint64_t limit,
                                                       const ConnFacts& facts, ListenerServices& services) {
  const std::optional<std::uint64_t> declared = body.declared_length();
  // A declared length over the limit is answered 413 the buffered way,
  // before any credential check.
  if (declared && *declared > limit) co_return std::nullopt;
  std::string head = serialize_raw_request(req.method, req.target, req.headers, declared.value_or(0));
  auto open = [opener = services.hooks.open_body_sink, head = std::move(head), facts]() { return opener(head, facts); };
  BodySinkStart start = co_await run_blocking(services.pool, std::move(open));
  if (!start.sink) {
    if (start.refusal.empty()) co_return std::nullopt;
    // A small body is read and dropped first, as any route's is, so that
    // the connection stays usable; a larger one is left unread and the
    // connection closes after the answer.
    if (!declared || *declared <= kGeneralBodyLimit) {
      std::string dropped;
      co_await body.read_all(kGeneralBodyLimit, dropped);
    }
    co_return reply_of(RawAnswer(std::move(start.refusal)));
  }

  // Shared with the worker jobs: a job may outlive this frame when the
  // connection is torn down while it runs.
  std::shared_ptr<BodySink> sink(std::move(start.sink));
  std::string run(kSinkRunBytes, '\0');
  std::size_t filled = 0;
  bool sink_ok = true;
  BodySource::Outcome outcome = BodySource::Outcome::Ok;
  while (true) {
    std::size_t got = 0;
    outcome = co_await body.read_some(limit, run.data() + filled, run.size() - filled, got);
    if (outcome != BodySource::Outcome::Ok) break;
    filled += got;
    const bool done = body.complete();
    if (!done && got == 0) {
      outcome = BodySource::Outcome::Failed;  // no progress: never spin
      break;
    }
    if (filled > 0 && (done || filled == run.size())) {
      // After a failed write the rest of the body is read and dropped, and
      // the sink's answer tells why.
      if (sink_ok) {
        // Each job lets go of the sink before its result is handed back,
        // so that the last hold is always this frame's.
        auto write = [sink, run = std::move(run), filled]() mutable {
          const std::shared_ptr<BodySink> held = std::move(sink);
          SinkWrite result;
          result.ok = held->write(std::string_view(run.data(), filled));
          result.buffer = std::move(run);
          return result;
        };
        SinkWrite written = co_await run_blocking(services.pool, std::move(write));
        sink_ok = written.ok;
        run = std::move(written.buffer);
        if (run.size() != kSinkRunBytes) run.assign(kSinkRunBytes, '\0');
      }
      filled = 0;
    }
    if (done) break;
  }
  if (outcome != BodySource::Outcome::Ok) {
    // Whatever the sink stored is dropped, on a worker: it touches files.
    auto drop = [sink = std::move(sink)]() mutable {
      sink.reset();
      return true;
    };
    co_await run_blocking(services.pool, std::move(drop));
    if (outcome == BodySource::Outcome::TooLarge) co_return co_await answer_too_large(req, limit, facts, services);
    co_return bad_body_reply();
  }
  // The sink ends (its stored file in place, its hold released) before
  // the answer goes out.
  auto finish = [sink = std::move(sink)]() mutable {
    RawAnswer answer = sink->finish();
    sink.reset();
    return answer;
  };
  RawAnswer answer = co_await run_blocking(services.pool, std::move(finish));
  co_return reply_of(std::move(answer));
}

asio::awaitable<FrontReply> hand_off(FrontRequest req, BodySource& body, const ApiConnContext& ctx,
                                     ListenerServices& services) {
  const std::uint64_t limit = services.hooks.body_limit ? services.hooks.body_limit(req.method, req.target)
                                                        : default_body_limit(req.method, req.target);
  const ConnFacts facts{ctx.read_only, ctx.peer_is_loopback};
  if (services.hooks.streams_body && services.hooks.open_body_sink &&
      services.hooks.streams_body(req.method, req.target)) {
    if (std::optional<FrontReply> reply = co_await stream_body(req, body, limit, facts, services)) {
      co_return std::move(*reply);
    }
  }
  if (std::optional<FrontReply> refusal = co_await refuse_before_large_body(req, body, limit, facts, services)) {
    co_return std::move(*refusal);
  }
  std::string bytes;
  const auto outcome = co_await body.read_all(limit, bytes);
  if (outcome == BodySource::Outcome::Failed) co_return bad_body_reply();
  if (outcome == BodySource::Outcome::TooLarge) co_return co_await answer_too_large(req, limit, facts, services);

  std::string raw = serialize_raw_request(req.method, req.target, req.headers, bytes.size());
  raw.append(bytes);
  bytes = std::string();
  co_return co_await handle_raw(std::move(raw), facts, services);
}

}  // namespace

void ListenerServices::track_relayed(const std::shared_ptr<StreamedBody>& body) {
  std::erase_if(relayed, [](const std::weak_ptr<StreamedBody>& w) { return w.expired(); });
  relayed.push_back(body);
}

void ListenerServices::release_relayed() {
  for (auto& w : relayed) {
    if (auto body = w.lock()) body->abandon();
  }
  relayed.clear();
}

asio::awaitable<FrontReply> api_service(FrontRequest request, BodySource& body, const ApiConnContext& ctx,
                                        ListenerServices& services) {
  const std::string_view path = request_path(request.target);
  if (auto ws = parse_ws_path(path)) {
    if (!services.hooks.ws_upgrade) co_return ws_text_response(401, kWsInvalidToken);
    WsUpgradeRequest up{&request, std::move(ws->key), ws->is_index, &ctx};
    FrontReply reply = services.hooks.ws_upgrade(up);
    if (!reply_is_sendable(reply)) co_return unusable_reply();
    co_return reply;
  }
  // An absolute-form target ("http://host/relay/...") is relayed by its path
  // like the origin form.
  if (std::string origin = raw_request_target(request.method, request.target); is_relay_path(request_path(origin))) {
    request.target = std::move(origin);
    FrontReply reply = co_await relay_ingress(request, body, services);
    if (!reply_is_sendable(reply)) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      co_return relay_unusable_reply();
    }
    co_return reply;
  }
  co_return co_await hand_off(std::move(request), body, ctx, services);
}

}  // namespace quorvane::api_http::detail
