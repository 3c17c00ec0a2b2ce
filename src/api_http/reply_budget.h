// The daemon-wide budget for reply memory: every reply byte that waits on a
// peer (HTTP/1.1, HTTP/2, WebSocket; plain and TLS) and every open request
// stream is counted against one budget, so that strangers together cannot
// exhaust the host. Clients are ranked by the credential their request
// carried; a client without a valid credential gets the smallest share, so
// it can never starve authenticated clients. Plain C++ (no Asio): any
// module that holds bytes for a peer may include it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "api_http/credential_class.h"

namespace quorvane::api_http {

// How much of the budget is taken.
enum class BudgetPressure : std::uint8_t {
  Low,   // under three quarters
  High,  // three quarters or more: new work should be small
  Full,  // a reservation was refused since the budget last fell below high
};

struct ReplyBudgetLimits {
  // Everything together.
  std::size_t total = 0;
  // Most that clients without a credential may hold together.
  std::size_t none_share = 0;
  // Most that clients without a credential and read-only clients may hold
  // together; the rest of `total` is kept for full credentials.
  std::size_t shared_share = 0;
};

// What one open request stream costs besides its reply body (its state,
// its head and the protocol library's record of it), counted also when the
// body is shared.
inline constexpr std::size_t kStreamCost = 4096;
// A holder whose peer took nothing for this long is "without progress" and
// may be closed to make room.
inline constexpr std::chrono::milliseconds kNoProgressGrace{2000};

class ReplyHolder;

class ReplyBudget {
 public:
  explicit ReplyBudget(ReplyBudgetLimits limits);
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;
  ~ReplyBudget();

  // Takes `bytes` for class `cls` when they fit its share and the total;
  // false (nothing taken) otherwise. A holder's reservations go through
  // the holder (ReplyHolder::try_reserve) so that a refusal can close the
  // holder without progress that holds the most.
  bool try_reserve(CredentialClass cls, std::size_t bytes);
  // Gives back bytes taken for `cls`.
  void release(CredentialClass cls, std::size_t bytes);

  std::size_t used() const;
  std::size_t used(CredentialClass cls) const;
  // What class `cls` could still take now.
  std::size_t available(CredentialClass cls) const;
  BudgetPressure pressure() const;
  const ReplyBudgetLimits& limits() const { return limits_; }
  // Holders registered now.
  std::size_t holders() const;

  // Whether a burst has ended since memory was last handed back to the
  // system: use has fallen to a small part of its peak and no hand-back
  // happened in the last second. True once per such end; the caller then
  // hands freed memory back (lib::return_free_memory).
  bool take_memory_return_due();
  // Whether use has fallen to a small part of a peak large enough to be a
  // burst's (take_memory_return_due's first condition). No side effect.
  bool burst_ended() const;

 private:
  friend class ReplyHolder;
  // The limit that refused a reservation of class `cls`, as the lowest
  // class it counts (None, ReadOnly or Full for the total).
  CredentialClass refusing_limit(CredentialClass cls, std::size_t bytes) const;
  // Closes the holder without progress that holds the most in classes up
  // to `counted`, leaving out `asking`. Rate-limited.
  void close_worst(CredentialClass counted, const ReplyHolder* asking);
  void attach(ReplyHolder* h);
  void detach(ReplyHolder* h);

  const ReplyBudgetLimits limits_;
  std::atomic<std::size_t> used_[3] = {};
  std::atomic<bool> refused_{false};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::int64_t> last_return_ns_{0};

  mutable std::mutex mutex_;
  ReplyHolder* first_ = nullptr;  // intrusive list of holders
  std::size_t holder_count_ = 0;
  std::int64_t last_close_scan_ns_ = 0;
};

// The daemon-wide budget every listener and WebSocket session shares.
ReplyBudget& reply_budget();

// One party that holds reply bytes for a peer: a connection or a WebSocket
// session. Created and used on the party's own thread; what it still holds
// is given back when it is destroyed.
class ReplyHolder {
 public:
  // `close` is called at most once (again only after spared()), from any
  // thread, when the budget picks this holder to be closed to make room; it must only hand the close to
  // the holder's own thread (post), never close there and then. It may run
  // just after the holder was destroyed, so it must hold only what outlives
  // the holder (a weak pointer to its connection, say).
  ReplyHolder(ReplyBudget& budget, std::function<void()> close);
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder();

  // Takes `bytes` for class `cls`. On refusal nothing is taken and the
  // budget closes the holder without progress that holds the most (never
  // this one), so that a later try may fit.
  bool try_reserve(CredentialClass cls, std::size_t bytes);
  void release(CredentialClass cls, std::size_t bytes);
  // The peer took bytes.
  void progress();
  // A close the budget asked for was not carried out: the holder proved on
  // its own thread to make progress after all (noted as such), and it may
  // be picked again later.
  void spared();

  std::size_t held() const;
  std::size_t held(CredentialClass cls) const;

 private:
  friend class ReplyBudget;
  static std::int64_t now_ns();

  ReplyBudget& budget_;
  std::function<void()> close_;
  std::atomic<std::size_t> held_[3] = {};
  // When the peer last took bytes, or the holder last went from holding
  // nothing to holding something.
  std::atomic<std::int64_t> progress_ns_;
  bool closing_ = false;  // under the budget's mutex
  ReplyHolder* prev_ = nullptr;
  ReplyHolder* next_ = nullptr;
};

}  // namespace quorvane::api_http
