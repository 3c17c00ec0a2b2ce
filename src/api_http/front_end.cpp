// The HTTP front end: the three branches of every request (terminal stream,
// relay ingress, raw hand-off to the byte-level handler).
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_http/detail/body_hold.h"
#include "api_http/detail/revocation_watch.h"
#include "api_http/detail/server.h"
#include "api_http/log_bridge.h"
#include "api_http/raw_format.h"
#include "api_http/relay_ingress.h"
#include "api_http/request_credential.h"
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

// A request whose body the daemon's budget has no room for: answered, so
// that its client learns why. The answer is a constant, held to no budget.
FrontReply no_room_reply() {
  FrontReply r;
  r.status = 503;
  r.headers.emplace_back("content-type", std::string(kContentTypeJson));
  r.shared_body = lib::SharedBody{kNoRoomForBody, nullptr};
  r.no_room = true;
  return r;
}

// The answer to a request whose credential was revoked while its body was
// read or its answer made. Its connection (HTTP/2: its stream) is reset by
// then, so that no client hears it: only a caller that still writes finds
// a refusal, never a success.
FrontReply revoked_reply() {
  FrontReply r;
  r.status = 401;
  return r;
}

// Ends a request whose credential was revoked, at once, whatever it waits
// for.
void end_revoked(BodySource& body) {
  body.end_revoked();
  api_log_repeated("revoked-request", "API: request ended: the credential it was asked with was revoked");
}

// Whether the credential `hold` keeps was revoked: then the request ends.
bool ended_revoked(RequestHold& hold, BodySource& body) {
  if (hold.holds()) return false;
  end_revoked(body);
  return true;
}

// Once a request on the connection has presented a valid credential, the
// connection keeps its slot for that credential (within its class's share)
// for as long as the credential stays valid.
void note_credential(const ApiConnContext& ctx, CredentialClass credential, const FrontRequest& req) {
  if (credential == CredentialClass::None || !ctx.slot) return;
  ctx.slot->credential_presented(credential, presented_token(req).value_or(std::string_view()));
}

asio::awaitable<FrontReply> relay_ingress(const FrontRequest& req, BodySource& body, const ApiConnContext& ctx,
                                          ListenerServices& services) {
  // What goes on to the next hop, derived once: the hello test, the logs
  // and the guard against dot segments read the very path that is sent.
  const std::string forward_target = relay_forward_target(req.target);
  const std::string_view sub_path = request_path(forward_target);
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

  // The relay token is a credential short of the master token, and lasts
  // as long as the process.
  if (ctx.slot) ctx.slot->credential_presented(CredentialClass::ReadOnly, presented, false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BodyHold hold(services, CredentialClass::ReadOnly, executor);
  std::string bytes;
  const HeldRead outcome = co_await read_held(body, kRelayBodyLimit, hold, bytes);
  if (outcome == HeldRead::Stopped) co_return stopping_reply(services);
  if (outcome == HeldRead::NoRoom) co_return no_room_reply();
  if (outcome == HeldRead::TooLarge) co_return text_response(413, kRelayBodyTooLarge);
  if (outcome != HeldRead::Ok) co_return text_response(400, kRelayBadBody);
  // Refused after its body is read, so the client sees a plain answer.
  if (relay_path_has_dot_segment(sub_path)) {
    api_log_repeated("400 dot segment", relay_dot_segment_log_line(req.method, sub_path));
    co_return text_response(400, kRelayDotSegment);
  }

  if (!services.hooks.relay.forward) {
    // No forwarder: its answer for an instance without a relay endpoint.
    co_return text_response(502, std::string(kRelayErrorPrefix) + std::string(kRelayNotConfigured));
  }

  // Nothing is forwarded once the listener stops: the stop would cut it.
  if (services.answers.stopping()) co_return stopping_reply(services);

  RelayForwardRequest forward;
  forward.forward_target = forward_target;
  const auto* content_type = find_header(req.headers, "content-type");
  forward.content_type =
      content_type && is_visible_ascii(*content_type) ? *content_type : std::string(kContentTypeJson);
  forward.body = std::move(bytes);
  forward.egress_role = egress;
  forward.is_post = req.method == "POST";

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
    // The stop lets go of every forwarder (release_relayed) and answers
    // what waits on one.
    if (services.answers.stopping()) co_return stopping_reply(services);
    co_return text_response(502, kRelayTaskDied);
  }
  auto& head = std::get<RelayHeadEvent>(*first);
  FrontReply reply;
  reply.status = head.status;
  if (head.content_type) reply.headers.emplace_back("content-type", std::move(*head.content_type));
  reply.streamed_body = std::move(streamed);
  reply.credential = CredentialClass::ReadOnly;
  co_return reply;
}

// How a request with a body goes on, decided from its head before any byte
// of the body is kept.
struct BodyVerdict {
  // Refused: the answer; the body is not read.
  std::optional<FrontReply> answer;
  // False: the request needs no credential (a static file), and so no body:
  // the body is read and dropped.
  bool body_needed = true;
  // What the kept body counts under.
  CredentialClass credential = CredentialClass::None;
};

// The head's credential is checked before its body: the live master token
// needs no check; any other head goes to the check on a worker, and one
// without a valid credential is answered at once, its body never read. A
// body declared over the route's limit was answered 413 before this.
asio::awaitable<BodyVerdict> judge_head(const FrontRequest& req, std::optional<std::uint64_t> declared,
                                        const ConnFacts& facts, const ApiConnContext& ctx,
                                        ListenerServices& services) {
  BodyVerdict verdict;
  if (req.claimed == CredentialClass::Full) {
    verdict.credential = CredentialClass::Full;
    co_return verdict;
  }
  if (!services.hooks.check_head) {
    // Nothing checks heads: the body is read first, under the class the head
    // claims, and the handler decides.
    verdict.credential = req.claimed;
    co_return verdict;
  }
  std::string head = serialize_raw_request(req.method, req.target, req.headers, declared.value_or(0));
  auto job = [check = services.hooks.check_head, head = std::move(head), facts]() {
    try {
      return check(head, facts);
    } catch (...) {
      HeadVerdict unchecked;
      unchecked.refusal = std::string(kUncheckedHead);
      return unchecked;
    }
  };
  HeadVerdict checked = co_await run_blocking(services.pool, std::move(job));
  if (!checked.refusal.empty()) {
    FrontReply reply = parse_raw_response(std::move(checked.refusal));
    verdict.answer = reply_is_sendable(reply) ? std::move(reply) : unusable_reply();
    co_return verdict;
  }
  note_credential(ctx, checked.credential, req);
  verdict.credential = checked.credential;
  verdict.body_needed = checked.credential != CredentialClass::None;
  co_return verdict;
}

// The front end's reply from a raw answer (a sink's or the handler's).
FrontReply reply_of(RawAnswer answer) {
  FrontReply reply = parse_raw_response(std::move(answer.raw));
  reply.file_body = std::move(answer.file);
  reply.shared_body = std::move(answer.shared);
  reply.credential = answer.credential;
  if (!reply_is_sendable(reply)) return unusable_reply();
  return reply;
}

// Hands a raw request (head and body) to the byte-level handler.
asio::awaitable<FrontReply> handle_raw(std::string raw, const FrontRequest& req, const ConnFacts& facts,
                                       const ApiConnContext& ctx, ListenerServices& services) {
  if (!services.hooks.handler) co_return unusable_reply();
  // Once the listener stops, nothing more is handed on: the daemon would
  // not carry it out.
  if (services.answers.stopping()) co_return stopping_reply(services);
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto job = [handler = services.hooks.handler, raw = std::move(raw), facts]() { return handler(raw, facts); };
  RawAnswer answer = co_await run_blocking(services.pool, std::move(job));
  FrontReply reply = reply_of(std::move(answer));
  note_credential(ctx, reply.credential, req);
  co_return reply;
}

// A body over the route's limit: the handler refuses on the declared length
// limit + 1 before reading any body.
asio::awaitable<FrontReply> answer_too_large(const FrontRequest& req, std::uint64_t limit, const ConnFacts& facts,
                                             const ApiConnContext& ctx, ListenerServices& services) {
  std::string raw = serialize_raw_request(req.method, req.target, req.headers, limit + 1);
  co_return co_await handle_raw(std::move(raw), req, facts, ctx, services);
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
                                                       CredentialClass credential, const ReplyCredential& asked,
                                                       const ConnFacts& facts, const ApiConnContext& ctx,
                                                       ListenerServices& services) {
  if (services.answers.stopping()) co_return stopping_reply(services);
  const std::optional<std::uint64_t> declared = body.declared_length();
  std::string head = serialize_raw_request(req.method, req.target, req.headers, declared.value_or(0));
  auto open = [opener = services.hooks.open_body_sink, head = std::move(head), facts]() { return opener(head, facts); };
  BodySinkStart start = co_await run_blocking(services.pool, std::move(open));
  if (!start.sink) {
    if (start.refusal.empty()) co_return std::nullopt;
    // A small body is read and dropped first, as any route's is, so that
    // the connection stays usable; a larger one is left unread and the
    // connection closes after the answer.
    if (!declared || *declared <= kGeneralBodyLimit) co_await body.discard(kGeneralBodyLimit);
    co_return reply_of(RawAnswer(std::move(start.refusal)));
  }

  // Shared with the worker jobs: a job may outlive this frame when the
  // connection is torn down while it runs.
  std::shared_ptr<BodySink> sink(std::move(start.sink));
  // What the body holds at most at once: one run here, and what the
  // connection reads ahead.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BodyHold hold(services, credential, executor);
  // A body whose credential is revoked while it arrives is read no further,
  // and what the sink stored of it is dropped.
  RequestHold asked_hold(executor, services.gate, asked, [&body] { body.end_revoked(); });
  const bool room = hold.reach(kSinkRunBytes + body.read_ahead());
  std::string run;
  std::size_t filled = 0;
  bool sink_ok = true;
  BodySource::Outcome outcome = BodySource::Outcome::Ok;
  if (room) {
    body.keep();
    run.assign(kSinkRunBytes, '\0');
  }
  while (room) {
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
  const bool revoked = ended_revoked(asked_hold, body);
  if (!room || outcome != BodySource::Outcome::Ok || revoked) {
    // Whatever the sink stored is dropped, on a worker: it touches files.
    auto drop = [sink = std::move(sink)]() mutable {
      sink.reset();
      return true;
    };
    co_await run_blocking(services.pool, std::move(drop));
    if (revoked) co_return revoked_reply();
    if (!room) co_return no_room_reply();
    if (outcome == BodySource::Outcome::Stopped) co_return stopping_reply(services);
    if (outcome == BodySource::Outcome::TooLarge) co_return co_await answer_too_large(req, limit, facts, ctx, services);
    co_return bad_body_reply();
  }
  // The sink ends (its stored file in place, its hold released) before
  // the answer goes out. The credential is looked at once more right
  // before the file is put in place: a revocation that came after the last
  // byte leaves nothing either. From that look on, the answer is made under
  // a credential that held, and goes out.
  asked_hold.release();
  struct Finished {
    bool revoked = false;
    RawAnswer answer;
  };
  auto finish = [sink = std::move(sink), credential = asked_hold.credential()]() mutable {
    Finished done;
    done.revoked = !credential.holds();
    if (!done.revoked) done.answer = sink->finish();
    sink.reset();
    return done;
  };
  Finished finished = co_await run_blocking(services.pool, std::move(finish));
  if (finished.revoked) {
    end_revoked(body);
    co_return revoked_reply();
  }
  co_return reply_of(std::move(finished.answer));
}

asio::awaitable<FrontReply> hand_off(FrontRequest req, BodySource& body, const ReplyCredential& asked,
                                     const ApiConnContext& ctx, ListenerServices& services) {
  // Every head the handler reads carries the request's one reading of its
  // credential, never a header it passed over.
  hand_on_credential(req);
  const std::uint64_t limit = services.hooks.body_limit ? services.hooks.body_limit(req.method, req.target)
                                                        : default_body_limit(req.method, req.target);
  const ConnFacts facts{ctx.read_only, ctx.peer_is_loopback, ctx.connection};
  if (req.claimed == CredentialClass::Full) note_credential(ctx, CredentialClass::Full, req);
  const std::optional<std::uint64_t> declared = body.declared_length();
  // A body declared over the route's limit is answered 413 before any
  // credential is looked at, and never read.
  if (declared && *declared > limit) co_return co_await answer_too_large(req, limit, facts, ctx, services);

  BodyVerdict verdict;
  verdict.credential = req.claimed;
  if (!declared || *declared > 0) {
    verdict = co_await judge_head(req, declared, facts, ctx, services);
    if (verdict.answer) co_return std::move(*verdict.answer);
    // What arrived of the body while the head was judged counts under the
    // credential from here on, never in the strangers' share.
    if (verdict.body_needed) body.judged(verdict.credential);
  }
  if (!verdict.body_needed) {
    const BodySource::Outcome dropped = co_await body.discard(limit);
    if (dropped == BodySource::Outcome::Stopped) co_return stopping_reply(services);
    if (dropped == BodySource::Outcome::Failed) co_return bad_body_reply();
    if (dropped == BodySource::Outcome::TooLarge) co_return co_await answer_too_large(req, limit, facts, ctx, services);
    std::string raw = serialize_raw_request(req.method, req.target, req.headers, 0);
    co_return co_await handle_raw(std::move(raw), req, facts, ctx, services);
  }
  if (services.hooks.streams_body && services.hooks.open_body_sink &&
      services.hooks.streams_body(req.method, req.target)) {
    // A body stored piece by piece queues nothing for a tab: later requests
    // need not wait for it.
    body.pass_turn();
    if (std::optional<FrontReply> reply =
            co_await stream_body(req, body, limit, verdict.credential, asked, facts, ctx, services)) {
      co_return std::move(*reply);
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BodyHold hold(services, verdict.credential, executor);
  std::string bytes;
  // A body still to come is read only while its credential holds.
  std::optional<RequestHold> asked_hold;
  if (!body.complete()) asked_hold.emplace(executor, services.gate, asked, [&body] { body.end_revoked(); });
  const HeldRead outcome = co_await read_held(body, limit, hold, bytes);
  if (asked_hold && ended_revoked(*asked_hold, body)) co_return revoked_reply();
  // A change handed on is carried out and answered: the handler looks at
  // the credential again as it takes the request.
  asked_hold.reset();
  if (outcome == HeldRead::Stopped) co_return stopping_reply(services);
  if (outcome == HeldRead::NoRoom) co_return no_room_reply();
  if (outcome == HeldRead::Failed) co_return bad_body_reply();
  if (outcome == HeldRead::TooLarge) co_return co_await answer_too_large(req, limit, facts, ctx, services);

  // The connection's earlier requests that may change something are
  // handled first, so a tab's changes are queued in the order asked.
  if (!co_await body.take_turn()) co_return stopping_reply(services);
  std::string raw = serialize_raw_request(req.method, req.target, req.headers, bytes.size());
  raw.append(bytes);
  bytes = std::string();
  // The turn passes once the request is queued or refused, never waiting
  // for its outcome.
  ConnFacts in_turn = facts;
  in_turn.queued = body.turn_passer();
  // A read (a download whose file is still being tagged among them) is
  // answered only while the credential it was asked with holds: a
  // revocation ends it at once, not when its answer is ready.
  if ((req.method == "GET" || req.method == "HEAD") &&
      (!services.hooks.answer_may_wait || services.hooks.answer_may_wait(req.method, req.target))) {
    asked_hold.emplace(executor, services.gate, asked, [&body] { body.end_revoked(); });
  }
  FrontReply reply = co_await handle_raw(std::move(raw), req, in_turn, ctx, services);
  body.pass_turn();
  if (asked_hold && ended_revoked(*asked_hold, body)) co_return revoked_reply();
  co_return reply;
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

void ListenerServices::end_work_into_runtime() {
  release_relayed();
  relay_pool.shutdown();
  pool.shutdown();
  session_lanes.shutdown();
  gate->close();
}

FrontReply stopping_reply(const ListenerServices& services) {
  FrontReply r;
  r.status = 503;
  if (!services.hooks.stopping_body.empty()) {
    r.headers.emplace_back("content-type", std::string(kContentTypeJson));
    r.shared_body = lib::SharedBody{services.hooks.stopping_body, nullptr};
  }
  return r;
}

asio::awaitable<FrontReply> api_service(FrontRequest request, BodySource& body, ReplyCredential asked,
                                        const ApiConnContext& ctx, ListenerServices& services) {
  // A request that begins once the listener stops is not carried out.
  if (services.answers.stopping()) co_return stopping_reply(services);
  const std::string_view path = request_path(request.target);
  if (auto ws = parse_ws_path(path)) {
    if (!services.hooks.ws_upgrade) co_return ws_text_response(401, kWsInvalidToken);
    WsUpgradeRequest up{&request, std::move(ws->key), ws->is_index, &ctx};
    FrontReply reply = services.hooks.ws_upgrade(up);
    if (!reply_is_sendable(reply)) co_return unusable_reply();
    // Bytes sent after the head of an upgrade would be read as the first
    // WebSocket frames: a request with a body is never upgraded (the
    // session, started only on take-over, is dropped with the reply).
    const std::optional<std::uint64_t> declared = body.declared_length();
    if (reply.take_over && (!declared || *declared > 0)) co_return ws_text_response(400, kWsUpgradeWithBody);
    co_return reply;
  }
  if (is_relay_path(path)) {
    FrontReply reply = co_await relay_ingress(request, body, ctx, services);
    if (!reply_is_sendable(reply)) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      co_return relay_unusable_reply();
    }
    co_return reply;
  }
  co_return co_await hand_off(std::move(request), body, asked, ctx, services);
}

}  // namespace quorvane::api_http::detail
