#include "api_http/reply_budget.h"

#include <algorithm>

namespace quorvane::api_http {
namespace {

constexpr std::size_t idx(CredentialClass c) { return static_cast<std::size_t>(c); }

// The daemon's figures: room for about 65,000 open streams in all. Clients
// without a credential share an eighth of it, and those with at most a
// read-only share token half of it, so a full credential always finds the
// other half.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr ReplyBudgetLimits kDaemonLimits{256 * kMiB, 32 * kMiB, 128 * kMiB};

// A refusal looks for a holder to close at most this often: an attacker
// can repeat refusals at will and each look walks every holder.
constexpr std::int64_t kCloseScanIntervalNs = 1'000'000;
// A burst is over when use has fallen to this part of its peak...
constexpr std::size_t kReturnFraction = 16;
// ...and the peak was at least this large; memory goes back at most once a
// second.
constexpr std::size_t kReturnMinPeak = 8 * kMiB;
constexpr std::int64_t kReturnIntervalNs = 1'000'000'000;

}  // namespace

std::int64_t ReplyHolder::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ReplyBudget::ReplyBudget(ReplyBudgetLimits limits) : limits_(limits) {}

ReplyBudget::~ReplyBudget() = default;

CredentialClass ReplyBudget::refusing_limit(CredentialClass cls, std::size_t bytes) const {
  const std::size_t none = used_[0].load(std::memory_order_relaxed);
  const std::size_t ro = used_[1].load(std::memory_order_relaxed);
  if (cls == CredentialClass::None && none + bytes > limits_.none_share) return CredentialClass::None;
  if (cls != CredentialClass::Full && none + ro + bytes > limits_.shared_share) return CredentialClass::ReadOnly;
  return CredentialClass::Full;
}

bool ReplyBudget::try_reserve(CredentialClass cls, std::size_t bytes) {
  std::atomic<std::size_t>& mine = used_[idx(cls)];
  // Counted first, then checked against every limit it falls under; an
  // overshoot is taken back. Concurrent reservations may both be refused
  // near the limit, never both admitted past it.
  mine.fetch_add(bytes, std::memory_order_acq_rel);
  const std::size_t none = used_[0].load(std::memory_order_acquire);
  const std::size_t ro = used_[1].load(std::memory_order_acquire);
  const std::size_t full = used_[2].load(std::memory_order_acquire);
  bool fits = none + ro + full <= limits_.total;
  if (cls == CredentialClass::None) fits = fits && none <= limits_.none_share;
  if (cls != CredentialClass::Full) fits = fits && none + ro <= limits_.shared_share;
  if (!fits) {
    mine.fetch_sub(bytes, std::memory_order_acq_rel);
    refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  const std::size_t total = none + ro + full;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (total > peak && !peak_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  return true;
}

void ReplyBudget::release(CredentialClass cls, std::size_t bytes) {
  used_[idx(cls)].fetch_sub(bytes, std::memory_order_acq_rel);
  if (refused_.load(std::memory_order_relaxed) && used() * 4 < limits_.total * 3) {
    refused_.store(false, std::memory_order_relaxed);
  }
}

std::size_t ReplyBudget::used() const {
  return used_[0].load(std::memory_order_relaxed) + used_[1].load(std::memory_order_relaxed) +
         used_[2].load(std::memory_order_relaxed);
}

std::size_t ReplyBudget::used(CredentialClass cls) const { return used_[idx(cls)].load(std::memory_order_relaxed); }

std::size_t ReplyBudget::available(CredentialClass cls) const {
  const std::size_t none = used(CredentialClass::None);
  const std::size_t ro = used(CredentialClass::ReadOnly);
  const std::size_t all = used();
  auto room = [](std::size_t limit, std::size_t taken) { return limit > taken ? limit - taken : 0; };
  std::size_t n = room(limits_.total, all);
  if (cls == CredentialClass::None) n = std::min(n, room(limits_.none_share, none));
  if (cls != CredentialClass::Full) n = std::min(n, room(limits_.shared_share, none + ro));
  return n;
}

BudgetPressure ReplyBudget::pressure() const {
  if (refused_.load(std::memory_order_relaxed)) return BudgetPressure::Full;
  return used() * 4 >= limits_.total * 3 ? BudgetPressure::High : BudgetPressure::Low;
}

std::size_t ReplyBudget::holders() const {
  std::lock_guard lock(mutex_);
  return holder_count_;
}

bool ReplyBudget::burst_ended() const {
  const std::size_t peak = peak_.load(std::memory_order_relaxed);
  return peak >= kReturnMinPeak && used() * kReturnFraction <= peak;
}

bool ReplyBudget::take_memory_return_due() {
  if (!burst_ended()) return false;
  const std::int64_t now = ReplyHolder::now_ns();
  std::int64_t last = last_return_ns_.load(std::memory_order_relaxed);
  if (now - last < kReturnIntervalNs) return false;
  if (!last_return_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  // The next burst is measured from here.
  peak_.store(used(), std::memory_order_relaxed);
  return true;
}

void ReplyBudget::attach(ReplyHolder* h) {
  std::lock_guard lock(mutex_);
  h->next_ = first_;
  if (first_) first_->prev_ = h;
  first_ = h;
  ++holder_count_;
}

void ReplyBudget::detach(ReplyHolder* h) {
  std::lock_guard lock(mutex_);
  if (h->prev_) h->prev_->next_ = h->next_;
  else first_ = h->next_;
  if (h->next_) h->next_->prev_ = h->prev_;
  --holder_count_;
}

void ReplyBudget::close_worst(CredentialClass counted, const ReplyHolder* asking) {
  const std::int64_t now = ReplyHolder::now_ns();
  const std::int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kNoProgressGrace).count();
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (now - last_close_scan_ns_ < kCloseScanIntervalNs) return;
    last_close_scan_ns_ = now;
    ReplyHolder* worst = nullptr;
    std::size_t worst_held = 0;
    std::int64_t worst_progress = 0;
    for (ReplyHolder* h = first_; h; h = h->next_) {
      if (h == asking || h->closing_) continue;
      const std::int64_t progress = h->progress_ns_.load(std::memory_order_relaxed);
      if (now - progress < grace) continue;
      std::size_t held = 0;
      for (std::size_t c = 0; c <= idx(counted); ++c) held += h->held_[c].load(std::memory_order_relaxed);
      if (held == 0) continue;
      if (held > worst_held || (held == worst_held && progress < worst_progress)) {
        worst = h;
        worst_held = held;
        worst_progress = progress;
      }
    }
    if (!worst) return;
    worst->closing_ = true;
    close = worst->close_;
  }
  // Called outside the lock, from a copy: the holder may be destroyed on
  // its own thread meanwhile, and its callback holds only what outlives it.
  if (close) close();
}

ReplyBudget& reply_budget() {
  static ReplyBudget budget(kDaemonLimits);
  return budget;
}

ReplyHolder::ReplyHolder(ReplyBudget& budget, std::function<void()> close)
    : budget_(budget), close_(std::move(close)), progress_ns_(now_ns()) {
  budget_.attach(this);
}

ReplyHolder::~ReplyHolder() {
  budget_.detach(this);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t n = held_[c].load(std::memory_order_relaxed);
    if (n) budget_.release(static_cast<CredentialClass>(c), n);
  }
}

bool ReplyHolder::try_reserve(CredentialClass cls, std::size_t bytes) {
  if (!budget_.try_reserve(cls, bytes)) {
    budget_.close_worst(budget_.refusing_limit(cls, bytes), this);
    return false;
  }
  if (held() == 0) progress_ns_.store(now_ns(), std::memory_order_relaxed);
  held_[idx(cls)].fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void ReplyHolder::release(CredentialClass cls, std::size_t bytes) {
  const std::size_t have = held_[idx(cls)].load(std::memory_order_relaxed);
  bytes = std::min(bytes, have);
  held_[idx(cls)].fetch_sub(bytes, std::memory_order_relaxed);
  budget_.release(cls, bytes);
}

void ReplyHolder::progress() { progress_ns_.store(now_ns(), std::memory_order_relaxed); }

void ReplyHolder::spared() {
  progress();
  std::lock_guard lock(budget_.mutex_);
  closing_ = false;
}

std::size_t ReplyHolder::held() const {
  return held_[0].load(std::memory_order_relaxed) + held_[1].load(std::memory_order_relaxed) +
         held_[2].load(std::memory_order_relaxed);
}

std::size_t ReplyHolder::held(CredentialClass cls) const { return held_[idx(cls)].load(std::memory_order_relaxed); }

}  // namespace quorvane::api_http
