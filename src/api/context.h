// What the request handler needs of the daemon's shared state, as a narrow
// interface: the daemon binds it to its shared state; tests use a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::api {

class RouteTable;

// The two share tokens of one published tab; an absent or empty token
// matches nothing.
struct ShareTokens {
  std::optional<std::string> rw;
  std::optional<std::string> ro;
};

// One record of the in-memory log ring, as GET /logs reports it.
struct LogLine {
  std::uint64_t ts_ms = 0;
  std::string level;   // the level's name
  std::string target;
  std::string msg;
};

// Every method may be called from many request worker threads at once.
class ApiContext {
 public:
  virtual ~ApiContext() = default;

  // The live master token, read under the shared-state lock on every request
  // so that a reset takes effect at once. Empty matches no request.
  virtual std::string master_token() = 0;

  // The peer token (contents of remote.token), loaded once per process and
  // created when missing; never empty.
  virtual std::string peer_token() = 0;

  // The process-wide --read-only flag the listener was started with.
  virtual bool read_only() const = 0;

  // Adds 1 to the activity counter and wakes every waiter of the main loop.
  // Called once for every request that passes authentication; the binding
  // takes the shared-state lock itself (lock order: shared state, then wake
  // signal).
  virtual void wake_main_loop() = 0;

  // The share tokens of the first published tab snapshot whose id equals
  // `tab_id` byte for byte; none when no snapshot has that id.
  virtual std::optional<ShareTokens> share_tokens_for_tab(std::string_view tab_id) = 0;

  // Copies of the last `n` records of the log ring, oldest first.
  virtual std::vector<LogLine> log_ring_tail(std::size_t n) = 0;

  // The leases live at `now_ms` as a compact JSON array text (objects with
  // key, holder, granted_ms, expires_ms, fence); lapsed leases are dropped.
  virtual std::string live_claims_json(std::uint64_t now_ms) = 0;

  // Debug-level log line with the given target. Never a format string.
  virtual void debug_log(std::string_view target, std::string_view message) {
    (void)target;
    (void)message;
  }

  // The route handlers the dispatcher calls.
  virtual const RouteTable& routes() const = 0;
};

}  // namespace quorvane::api
