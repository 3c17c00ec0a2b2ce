// Plain types shared by the API listeners and the HTTP front end. No Asio or
// Beast here: route code and the daemon include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_http/credential_class.h"
#include "lib/file_body.h"

namespace quorvane::api_http {

// A connection's place among its listener's open connections; defined in
// api_http/connection_table.h.
class ConnectionSlot;

// Built once per accepted connection; every request of the connection sees
// the same values.
struct ApiConnContext {
  bool read_only = false;
  // Peer in 127.0.0.0/8 or exactly ::1 (never an IPv4-mapped IPv6 form).
  bool peer_is_loopback = false;
  // The connection's slot in its listener (null outside a listener): marked
  // once a request on the connection presents a valid credential.
  std::shared_ptr<ConnectionSlot> slot;
  // The connection's number, unique in the process (0: not known).
  std::uint64_t connection = 0;
};

// Header fields of a request: names lower case, values in received order,
// names in order of first appearance (a name may repeat).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The token a request presents, as read_credential reads it.
struct PresentedToken {
  std::string token;
  // Read from an authorization header (else from the target's query).
  bool from_header = false;
};

// A request as the front end sees it, before its body is read.
struct FrontRequest {
  std::string method;
  // Origin form (path and optional query), the asterisk form, or the
  // authority form of CONNECT: an absolute URI is taken in its origin form
  // as the request is read (raw_request_target), so every reader of a
  // request sees the one form the handler is served.
  std::string target;
  HeaderList headers;
  // The token the request presents, read once from its head
  // (read_credential): whatever judges the request, from the handler's
  // check to the hold on its reply, goes by this reading. None: no token.
  std::optional<PresentedToken> presented = std::nullopt;
  // The class the head claims (claimed_credential): Full only for the live
  // master token, which needs no further check.
  CredentialClass claimed = CredentialClass::None;
};

// An HTTP/1.1 connection after a 101 reply: the stream and the bytes already
// read past the request head. Defined in api_http/upgraded.h (Asio types);
// only the WebSocket session code includes that header.
struct UpgradedConnection;

// A reply body that arrives piece by piece (the relayed upstream reply);
// defined inside the module.
class StreamedBody;

// The front end's answer: status, header lines in order (names as written,
// a name may repeat) and the complete body.
struct FrontReply {
  std::uint16_t status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set on a 101 reply: called on the listener thread once the reply has
  // been sent; it owns the connection from then on and must start its own
  // task on the connection's executor.
  std::function<void(std::unique_ptr<UpgradedConnection>)> take_over;
  // Set instead of `body` for a streamed reply: no length is announced and
  // the HTTP layer frames the pieces as they come.
  std::shared_ptr<StreamedBody> streamed_body;
  // Set instead of `body` for a body that comes through a pipe
  // (lib::FileBody): its length is announced and it is sent as its bytes
  // come, the pipe waited on without blocking; a source that ends early or
  // stalls cuts the connection (HTTP/2: resets the stream).
  std::shared_ptr<lib::FileBody> file_body;
  // Set instead of `body` for a constant body (a static file): its length is
  // announced and its bytes are sent from where they are held, shared by
  // every reply that carries them.
  lib::SharedBody shared_body;
  // The valid credential the request presented, as checked by the handler
  // or the front end: None when it presented none (or none was checked).
  CredentialClass credential = CredentialClass::None;
  // The request could not be taken for want of room in the daemon's budget:
  // the reply is a 503 that says so, held to no budget (the budget refused
  // the body already), and an HTTP/1.1 connection closes after it.
  bool no_room = false;
};

// What the byte-level handler learns about the connection.
struct ConnFacts {
  bool read_only = false;
  bool peer_is_loopback = false;
  // The connection's number (ApiConnContext::connection).
  std::uint64_t connection = 0;
  // Called by the handler, from its worker, once the request's change is
  // queued for the daemon or refused, when it goes on to wait for the
  // change's outcome: the connection's later requests need not wait for
  // that. Empty: nobody waits for the word.
  std::function<void()> queued = {};
};

// What the byte-level handler answers: a complete raw HTTP/1.1 response, or
// a raw head whose body follows from `file` (a pipe) or is the constant
// `shared` (its length announced in the head).
struct RawAnswer {
  RawAnswer() = default;
  RawAnswer(std::string text) : raw(std::move(text)) {}
  std::string raw;
  std::shared_ptr<lib::FileBody> file;
  lib::SharedBody shared;
  // The valid credential the request was accepted with (None: refused, or
  // answered without one, as a static file is).
  CredentialClass credential = CredentialClass::None;
};

// The synchronous byte-level handler: one raw HTTP/1.1 request (head written
// by serialize_raw_request, then the body) in, one raw HTTP/1.1 response
// out. Runs on blocking worker threads, many calls at once; must not throw.
using RawHandler = std::function<RawAnswer(std::string_view raw_request, const ConnFacts& facts)>;

// Takes a request body piece by piece as it is read, so that a large body
// is never held in memory whole. Called on blocking worker threads, one call
// at a time, pieces in order; must not throw.
class BodySink {
 public:
  // Destroyed without finish(): the body was cut short or exceeded its
  // limit, and whatever the sink stored is dropped.
  virtual ~BodySink() = default;
  // The next piece of the body. False once the sink has failed: the rest of
  // the body is read and dropped, and finish() gives the answer.
  virtual bool write(std::string_view piece) = 0;
  // The whole body was given: the raw HTTP/1.1 response, as RawHandler's.
  virtual RawAnswer finish() = 0;
};

// What the head of a request to a streamed-body route leads to: a sink for
// its body, or a raw response that answers it before its body. Neither: the
// request is not taken piece by piece and goes the buffered way.
struct BodySinkStart {
  std::unique_ptr<BodySink> sink;
  std::string refusal;
};

// Opens the sink of a request head (written by serialize_raw_request with
// the declared length, 0 when the length is not declared). Runs on blocking
// worker threads; must not throw.
using BodySinkOpener = std::function<BodySinkStart(std::string_view raw_head, const ConnFacts& facts)>;

// Whether a request method and target go to a route that takes its body
// piece by piece. Runs on the listener thread and must not block.
using StreamsBodyFn = std::function<bool(std::string_view method, std::string_view target)>;

// The body limit in bytes for a request method and target. Bodies above it
// are not collected: the handler gets the head with Content-Length limit + 1
// and no body bytes, and answers as for any over-large body.
using BodyLimitFn = std::function<std::uint64_t(std::string_view method, std::string_view target)>;

// The WebSocket upgrade of a terminal stream path. `key` and `key_is_index`
// come from parse_ws_path. Returns the reply to send; a 101 reply with
// `take_over` set hands the connection over. Runs on the listener thread and
// must not block.
struct WsUpgradeRequest {
  const FrontRequest* request = nullptr;
  std::string key;
  bool key_is_index = false;
  const ApiConnContext* context = nullptr;
};
using WsUpgradeHook = std::function<FrontReply(const WsUpgradeRequest&)>;

// What the relay ingress hands to the relay forwarder.
struct RelayForwardRequest {
  // The path after "/relay/anthropic", then "?" and the query when the
  // request target had one (also an empty one); never a fragment
  // (relay_forward_target). Sent exactly as it is: it is what the guard
  // against dot segments judged.
  std::string forward_target;
  std::string content_type;  // default "application/json"
  std::string body;
  bool egress_role = false;  // as read for this request
  bool is_post = false;
};

// The forwarder's side of the hand-over back to the front end. First exactly
// one of fail() or head(); after head(), body pieces (at most 8192 bytes
// each, by the forwarder's contract). Destroying the sink ends the reply.
class RelayReplySink {
 public:
  virtual ~RelayReplySink() = default;
  // The relay failed before any reply: answered 502 "relay: <text>".
  virtual void fail(std::string text) = 0;
  // The upstream status and content type (absent: no content-type header).
  virtual void head(std::uint16_t status, std::optional<std::string> content_type) = 0;
  // One piece of body. Blocks while 16 pieces wait unsent; false when the
  // client is gone (the forwarder should stop).
  virtual bool chunk(std::string bytes) = 0;
  // Whether the client is gone (polled while the upstream is silent).
  virtual bool receiver_gone() { return false; }
  // After head(): the upstream ended the body early. The reply reaches the
  // client as cut (an HTTP/1.1 connection closes without completing it, an
  // HTTP/2 stream is reset), never as complete.
  virtual void cut() {}
};

// The relay forwarder; runs as a job on the listener's blocking pool. It
// takes its own copy of the live relay settings. Must not throw.
using RelayForwarder = std::function<void(RelayForwardRequest request, RelayReplySink& sink)>;

// The relay ingress inputs that belong to other subsystems.
struct RelayInputs {
  // This instance's relay token (loaded once per process, created when
  // missing). Called only for relayed requests that are not the hello.
  std::function<std::string()> relay_token;
  // The process-wide egress-role flag, read once per relayed request.
  std::function<bool()> egress_role;
  // Empty: every authorised relayed request is answered 502 "relay: relay
  // not configured (set relay_endpoint_id)".
  RelayForwarder forward;
};

// What the head of a request with a body leads to, before any byte of the
// body is kept.
struct HeadVerdict {
  // Set: the raw response that answers the request; its body is not read.
  std::string refusal;
  // Otherwise, the valid credential the head presents for its method and
  // path; None when the request needs no credential (a static file), and so
  // no body: its body is read and dropped.
  CredentialClass credential = CredentialClass::None;
};

// The credential check of a request head, made before any byte of its body
// is kept (unless it presents the live master token): the head, written by
// serialize_raw_request with the declared length (0 when the length is not
// declared), in; the verdict out. Runs on blocking worker threads; must not
// throw.
using HeadCheckFn = std::function<HeadVerdict(std::string_view raw_head, const ConnFacts& facts)>;

// Everything the front end calls out to.
struct ApiHooks {
  // The live master token, read at each use so that a reset takes effect at
  // once. Empty function: no master token.
  std::function<std::string()> master_token;
  RawHandler handler;
  BodyLimitFn body_limit;   // empty: the default limits (default_body_limit)
  HeadCheckFn check_head;   // empty: bodies are read before the handler looks
  // Both set: requests for which streams_body holds have their body fed to
  // the sink open_body_sink gives (within the route's limit and the body
  // deadline); empty: every body is collected before the handler runs.
  StreamsBodyFn streams_body;
  BodySinkOpener open_body_sink;
  // Whether a read (GET or HEAD) may wait long for its answer (one made in
  // a tab's folder): such a read ends at once when its credential is
  // revoked meanwhile. Runs on the listener thread and must not block.
  // Empty: every read is held so.
  std::function<bool(std::string_view method, std::string_view target)> answer_may_wait;
  WsUpgradeHook ws_upgrade; // empty: the stream is refused
  RelayInputs relay;
  // Whether credentials that connections presented are still valid: a
  // number that changes whenever one may have been revoked, and every
  // token valid now. Either empty: a credential, once shown, stays valid
  // for its connection.
  std::function<std::uint64_t()> credential_epoch;
  std::function<std::vector<std::string>()> live_tokens;
  // Raised at every revocation of a credential (and only then), read
  // before each piece of a long reply; and a watch on revocations, kept
  // while such a reply is sent (ReplyCredential::watch). `revocations`
  // empty: a reply, once started, is sent whole.
  std::function<std::uint64_t()> revocations;
  std::function<std::shared_ptr<void>(std::function<void()>)> watch_revocations;
  // The JSON body of the 503 that answers a request the daemon's graceful
  // stop came before (its "error" member says the daemon is stopping).
  // Empty: that 503 has no body.
  std::string stopping_body;
};

}  // namespace quorvane::api_http
