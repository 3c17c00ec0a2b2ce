// The API's view of the daemon: ApiContext bound to SharedState, and the
// plain listener thread wired to the byte-level request handler.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "api/context.h"
#include "api/routes.h"
#include "api_http/listener.h"
#include "api_ws/box_board.h"
#include "daemon_state/shared_state.h"
#include "box_worker/box_work.h"
#include "lib/result.h"

namespace quorvane::headless {

class SharedStateApiContext final : public api::ApiContext {
 public:
  SharedStateApiContext(std::shared_ptr<daemon_state::SharedState> shared, bool read_only, api::RouteTable routes);

  std::string master_token() override;
  std::string peer_token() override;
  // The peer token once peer_token() has been asked for; none before (it
  // would be created).
  std::optional<std::string> loaded_peer_token();
  bool read_only() const override { return read_only_; }
  void wake_main_loop() override;
  std::optional<api::ShareTokens> share_tokens_for_tab(std::string_view tab_id) override;
  std::vector<api::LogLine> log_ring_tail(std::size_t n) override;
  std::string live_claims_json(std::uint64_t now_ms) override;
  void debug_log(std::string_view target, std::string_view message) override;
  const api::RouteTable& routes() const override { return routes_; }

 private:
  std::shared_ptr<daemon_state::SharedState> shared_;
  bool read_only_;
  api::RouteTable routes_;
  std::atomic<bool> peer_token_loaded_{false};
};

struct ApiListenerConfig {
  std::string addr;
  bool read_only = false;
  std::shared_ptr<daemon_state::SharedState> shared;
  // Where a master-token reset writes api.token (<state root>/quorvane).
  std::filesystem::path token_dir;
  // Whether the plain listener writes api.url once bound
  // (api_http::ListenerOptions::write_api_url).
  bool write_api_url = true;
  // The colour of a tab with neither its own nor a folder style's.
  std::string default_bg_color;
  // Open connections and relay forwarders each listener may have at once.
  std::size_t max_connections = api_http::kMaxOpenConnections;
  std::size_t max_relay_forwarders = api_http::kMaxRelayForwarders;
  // Each listener started takes a ticket here, released once it has logged
  // its closing line; null: none is waited for.
  std::shared_ptr<api_http::ListenerClosings> closings;
  // Where the file routes have a tab's folder worked on; null: every folder
  // counts as not answering.
  box_worker::BoxWork* box_work = nullptr;
  // Where the terminal streams of both listeners count the tabs' boxes;
  // null: each stream counts them itself.
  std::shared_ptr<api_ws::BoxCountBoard> box_board;
};

// Registers the routes, builds the context and starts the plain listener on
// a new detached thread. Fails only when the thread cannot be started.
lib::Status start_plain_api_listener(const ApiListenerConfig& config);

// Stores the live master token, provisions the TLS pair (the user's when
// both paths are given, else the self-signed one under <state_root>), loads
// the client-certificate roots and starts the TLS listener on a new detached
// thread. Every failure is logged and leaves the daemon without a TLS
// listener; nothing is returned.
// `config` is the plain listener's, with `addr` the TLS bind address.
void start_tls_listener(ApiListenerConfig config, const std::string& master_token,
                        const std::optional<std::pair<std::string, std::string>>& user_pair,
                        const std::optional<std::string>& client_ca, const std::filesystem::path& state_root);

}  // namespace quorvane::headless
