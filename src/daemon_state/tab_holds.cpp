/*
 * Keeps a bounded count per tab. take reserves an amount under mu_ and returns a TabHold whose
 * shared Hold gives that amount back when its last copy is destroyed. Each Hold keeps its TabHolds
 * alive through a shared_ptr, so a hold can be released from any thread after the route has
 * finished. join merges two holds so that both amounts are given back together.
 */
#include "daemon_state/tab_holds.h"

#include <algorithm>

namespace quorvane::daemon_state {

struct TabHold::Hold {
  Hold(std::shared_ptr<TabHolds> holds, std::string tab, std::uint64_t n)
      : cell(std::move(holds)), tab_id(std::move(tab)), amount(n) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Gives the amount back under the cell's lock alone.
  ~Hold() { cell->give_back(tab_id, amount); }

  std::shared_ptr<TabHolds> cell;
  std::string tab_id;
  std::uint64_t amount;
};

void TabHold::join(TabHold&& more) {
  if (!more.hold_) return;
  if (!hold_) {
    hold_ = std::move(more.hold_);
    return;
  }
  hold_->amount += more.hold_->amount;
  // Zeroing the amount first means the last copy of `more` gives back nothing, and the sum is
  // given back once with this hold.
  more.hold_->amount = 0;
  more.hold_.reset();
}

std::optional<TabHold> TabHolds::take(std::string_view tab_id, std::uint64_t amount, std::uint64_t also_waiting) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(tab_id);
    const std::uint64_t held = it == held_.end() ? 0 : it->second;
    // Written so that no sum can wrap.
    if (held > bound_ || also_waiting > bound_ - held) return std::nullopt;
    if (amount > bound_ - held - also_waiting) return std::nullopt;
    // A zero amount gets an empty hold and creates no entry.
    if (amount == 0) return TabHold();
    if (it == held_.end()) it = held_.emplace(std::string(tab_id), 0).first;
    it->second += amount;
  }
  TabHold hold;
  try {
    hold.hold_ = std::make_shared<TabHold::Hold>(shared_from_this(), std::string(tab_id), amount);
  } catch (...) {
    // The amount was counted before the Hold existed, so it is given back when building the Hold
    // throws.
    give_back(std::string(tab_id), amount);  // counted, never held
    throw;
  }
  return hold;
}

std::uint64_t TabHolds::held(std::string_view tab_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = held_.find(tab_id);
  return it == held_.end() ? 0 : it->second;
}

void TabHolds::give_back(const std::string& tab_id, std::uint64_t amount) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = held_.find(tab_id);
  if (it == held_.end()) return;
  // The subtraction is clamped so the count never wraps, and the entry is erased at zero.
  it->second -= std::min(it->second, amount);
  if (it->second == 0) held_.erase(it);
}

}  // namespace quorvane::daemon_state
