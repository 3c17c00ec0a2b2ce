/*
 * Binds the API's context interface to the daemon's shared state and builds the listener options
 * that both the plain and the TLS listener start from. listener_options fills a fresh route table,
 * wraps it with the shared state in one SharedStateApiContext, and captures that context in the
 * request hooks, so each request the listener hands over is answered against the same state.
 * Credential answers from the API layer are mapped into the listener's classes. Tokens and
 * revocation counters are read from the shared state when a hook asks. Both start functions run
 * the listener on a detached thread.
 */
#include "headless/api_binding.h"

#include <system_error>
#include <thread>

#include "api/handler.h"
#include "api/json_text.h"
#include "api_http/listener.h"
#include "api_http/log_bridge.h"
#include "api_http/tls_setup.h"
#include "api_ws/hook.h"
#include "daemon_state/change_outcome.h"
#include "fleet/leases.h"
#include "headless/api_routes.h"
#include "lib/log.h"
#include "lib/log_ring.h"
#include "lib/process_flags.h"
#include "lib/token_file.h"
#include "model/json_record.h"
#include "model/lease.h"
#include "relay/relay_forward.h"

namespace quorvane::headless {
SharedStateApiContext::SharedStateApiContext(std::shared_ptr<daemon_state::SharedState> shared, bool read_only,
                                             api::RouteTable routes)
    : shared_(std::move(shared)), read_only_(read_only), routes_(std::move(routes)) {}

// The token is returned by value from inside the shared data's lock, so a later reset changes only
// later reads.
std::string SharedStateApiContext::master_token() {
  return shared_->data().with([](daemon_state::SharedStateData& d) { return d.master_token; });
}

std::string SharedStateApiContext::peer_token() {
  // The flag is set before the token is read, so loaded_peer_token and the live_tokens hook
  // include the peer token from this first request on.
  peer_token_loaded_.store(true);
  return lib::instance_remote_token();
}

std::optional<std::string> SharedStateApiContext::loaded_peer_token() {
  // Until peer_token has run, nothing is read, since reading would create the token.
  if (!peer_token_loaded_.load()) return std::nullopt;
  return lib::instance_remote_token();
}

void SharedStateApiContext::wake_main_loop() { daemon_state::wake_main_loop(*shared_); }

std::optional<api::ShareTokens> SharedStateApiContext::share_tokens_for_tab(std::string_view tab_id) {
  // The tab is looked up among the published snapshots under the shared data's lock. An unknown id
  // gives nullopt, and a found tab without tokens gives a default ShareTokens.
  return shared_->data().with([&](daemon_state::SharedStateData& d) -> std::optional<api::ShareTokens> {
    std::size_t pos = 0;
    const daemon_state::TabSnapshot* s = daemon_state::find_snapshot_by_id(d.snapshots, pos, tab_id);
    if (!s) return std::nullopt;
    api::ShareTokens t;
    if (s->share_token_rw) t.rw = *s->share_token_rw;
    if (s->share_token_ro) t.ro = *s->share_token_ro;
    return t;
  });
}

std::vector<api::LogLine> SharedStateApiContext::log_ring_tail(std::size_t n) {
  std::vector<api::LogLine> out;
  // The ring's order is kept; level, target and message are moved out of each entry.
  for (auto& e : lib::log_ring_tail(n)) {
    out.push_back(api::LogLine{e.ts_ms, std::move(e.level), std::move(e.target), std::move(e.msg)});
  }
  return out;
}

std::string SharedStateApiContext::live_claims_json(std::uint64_t now_ms) {
  // Only claims still live at now_ms are listed, written as one JSON array text.
  return model::write_json(model::claims_to_json_array(fleet::claims_store().list_live(now_ms)));
}

void SharedStateApiContext::debug_log(std::string_view target, std::string_view message) {
  lib::log_fmt(lib::LogLevel::Debug, target, "{}", message);
}

namespace {

api_http::CredentialClass credential_class(api::CredentialHeld held) {
  // Master maps to full access and Limited to read-only; None, and any value outside the listed
  // cases, falls through to None.
  switch (held) {
    case api::CredentialHeld::Master: return api_http::CredentialClass::Full;
    case api::CredentialHeld::Limited: return api_http::CredentialClass::ReadOnly;
    case api::CredentialHeld::None: break;
  }
  return api_http::CredentialClass::None;
}

// A streamed API request as the listener's body sink.
class StreamedRequestSink final : public api_http::BodySink {
 public:
  explicit StreamedRequestSink(std::unique_ptr<api::StreamedRequest> request) : request_(std::move(request)) {}
  bool write(std::string_view piece) override { return request_->write(piece); }
  // Converts the answer the same way as the handler hook in listener_options; the two must stay in
  // step.
  api_http::RawAnswer finish() override {
    api::ApiAnswer answer = request_->finish();
    api_http::RawAnswer out(std::move(answer.raw));
    out.file = std::move(answer.file);
    out.shared = std::move(answer.shared);
    out.credential = credential_class(answer.credential);
    return out;
  }

 private:
  std::unique_ptr<api::StreamedRequest> request_;
};

// The listener options shared by both listeners: the routes, the handler
// and every hook of the front end.
api_http::ListenerOptions listener_options(const ApiListenerConfig& config) {
  // Built anew on each call, so each listener gets its own route table and context, both bound to
  // the same shared state.
  api::RouteTable table;
  register_routes(table, config.shared, TabSettingRouteConfig{config.token_dir, config.default_bg_color},
                  config.box_work);
  // The hooks below capture this pointer, so the context lives as long as the listener keeps its
  // options.
  auto ctx = std::make_shared<SharedStateApiContext>(config.shared, config.read_only, std::move(table));

  api_http::ListenerOptions opts;
  opts.bind_addr = config.addr;
  opts.hooks.master_token = [ctx] { return ctx->master_token(); };
  opts.read_only = config.read_only;
  opts.write_api_url = config.write_api_url;
  opts.max_connections = config.max_connections;
  opts.max_relay_forwarders = config.max_relay_forwarders;
  opts.shutdown_requested = &lib::shutdown_requested();
  // Without a closings object no ticket is taken, and nothing waits for this listener's closing
  // line.
  if (config.closings) opts.closing_ticket = config.closings->ticket();
  opts.hooks.handler = [ctx](std::string_view raw, const api_http::ConnFacts& facts) {
    api::PeerInfo peer;
    peer.is_loopback = facts.peer_is_loopback;
    peer.connection = facts.connection;
    // Only the full-request handler passes the queued fact on; the head check and the streamed
    // start leave it at its default.
    peer.queued = facts.queued;
    api::ApiAnswer answer = api::answer_api_request(raw, peer, *ctx);
    api_http::RawAnswer out(std::move(answer.raw));
    out.file = std::move(answer.file);
    out.shared = std::move(answer.shared);
    out.credential = credential_class(answer.credential);
    return out;
  };
  opts.hooks.check_head = [ctx](std::string_view raw_head, const api_http::ConnFacts& facts) {
    api::PeerInfo peer;
    peer.is_loopback = facts.peer_is_loopback;
    peer.connection = facts.connection;
    api::HeadCheck check = api::check_request_head(raw_head, peer, *ctx);
    api_http::HeadVerdict verdict;
    verdict.refusal = std::move(check.refusal);
    verdict.credential = credential_class(check.credential);
    return verdict;
  };
  opts.hooks.body_limit = [](std::string_view method, std::string_view target) {
    return api::body_limit_for(method, target);
  };
  opts.hooks.streams_body = [](std::string_view method, std::string_view target) {
    return api::may_stream_body(method, target);
  };
  opts.hooks.answer_may_wait = [](std::string_view method, std::string_view target) {
    return api::answer_reads_tab_folder(method, target);
  };
  opts.hooks.open_body_sink = [ctx](std::string_view raw_head, const api_http::ConnFacts& facts) {
    api::PeerInfo peer;
    peer.is_loopback = facts.peer_is_loopback;
    peer.connection = facts.connection;
    api::StreamedStart start = api::start_streamed_request(raw_head, peer, *ctx);
    api_http::BodySinkStart out;
    out.refusal = std::move(start.refusal);
    if (start.request) out.sink = std::make_unique<StreamedRequestSink>(std::move(start.request));
    return out;
  };
  opts.hooks.ws_upgrade = api_ws::make_ws_upgrade_hook(config.shared, config.read_only, config.box_board);
  // A published tab list without a tab takes its share tokens away too.
  opts.hooks.credential_epoch = [shared = config.shared] {
    // Either counter rising changes the sum. For example, credential 3 plus snapshot 7 gives 10,
    // and one newly published tab list makes it 11.
    return shared->credential_generation().load() + shared->snapshot_generation()->load();
  };
  opts.hooks.live_tokens = [ctx, shared = config.shared] {
    // A connection can hold the peer token only once a request made the
    // handler load it; asking earlier would create its file.
    std::vector<std::string> live;
    if (std::optional<std::string> peer = ctx->loaded_peer_token()) live.push_back(std::move(*peer));
    // The master token and every tab's rw and ro tokens are read under one lock, so the list
    // matches a single published state.
    shared->data().with([&](daemon_state::SharedStateData& d) {
      live.push_back(d.master_token);
      for (const daemon_state::TabSnapshot& s : d.snapshots) {
        if (s.share_token_rw) live.push_back(*s.share_token_rw);
        if (s.share_token_ro) live.push_back(*s.share_token_ro);
      }
    });
    return live;
  };
  // Counts only the credential generation, unlike credential_epoch, so a new tab list alone is not
  // a revocation.
  opts.hooks.revocations = [shared = config.shared] { return shared->credential_generation().load(); };
  opts.hooks.watch_revocations = [shared = config.shared](std::function<void()> on_revocation) {
    // Wrapped in shared_ptr<void> so the listener can hold the watch handle without knowing its
    // type.
    return std::shared_ptr<void>(shared->credential_watchers().watch(std::move(on_revocation)));
  };
  opts.hooks.relay.relay_token = [] { return lib::instance_relay_token(); };
  opts.hooks.relay.egress_role = [] { return lib::relay_egress_flag().load(); };
  opts.hooks.relay.forward = &relay::relay_forward;
  // What a request the stop comes before hears, as a change waiting at the
  // stop does.
  opts.hooks.stopping_body = "{\"error\":" + api::json_string(daemon_state::kStoppingChange) + "}";
  return opts;
}

}  // namespace

lib::Status start_plain_api_listener(const ApiListenerConfig& config) {
  // The options are built on the calling thread; only thread creation is guarded.
  api_http::ListenerOptions opts = listener_options(config);
  try {
    std::thread t(api_http::api_listener_thread, std::move(opts));
    // Once the thread exists, Ok is returned at once, so a bind failure inside the listener thread
    // is not part of this status.
    t.detach();
  } catch (const std::system_error& e) {
    return lib::make_error(e.what());
  }
  return lib::Status::Ok();
}

void start_tls_listener(ApiListenerConfig config, const std::string& master_token,
                        const std::optional<std::pair<std::string, std::string>>& user_pair,
                        const std::optional<std::string>& client_ca, const std::filesystem::path& state_root) {
  // Stored before the TLS setup, so the token is live even when prepare_tls fails and no TLS
  // listener starts.
  config.shared->data().with([&](daemon_state::SharedStateData& d) { d.master_token = master_token; });
  api_http::TlsSetupInputs inputs;
  if (user_pair) {
    inputs.cert_path = user_pair->first;
    inputs.key_path = user_pair->second;
  }
  if (client_ca) inputs.client_ca_path = *client_ca;
  inputs.state_dir = state_root;
  // TLS material is asked to be persisted only when the daemon is not read-only.
  inputs.persist = !config.read_only;
  std::shared_ptr<api_http::TlsServerConfig> tls = api_http::prepare_tls(inputs);
  // A null config ends the start here, and no thread is made.
  if (!tls) return;

  api_http::ListenerOptions opts = listener_options(config);
  opts.tls = std::move(tls);
  try {
    std::thread t(api_http::api_tls_listener_thread, std::move(opts));
    t.detach();
  } catch (const std::system_error& e) {
    // Unlike the plain listener, a thread that cannot start is only logged, since nothing is
    // returned.
    QV_ERROR(api_http::kLogTarget, "API/TLS: listener thread could not start: {}", e.what());
  }
}

}  // namespace quorvane::headless
