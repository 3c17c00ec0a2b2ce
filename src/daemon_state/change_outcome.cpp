/*
 * A one-shot handoff: a shared cell keeps the first outcome under its mutex and wakes its waiters.
 * Every copy of a promise shares one settler, so the settler's destructor runs when the last copy
 * goes and settles a still-unsettled cell as failed. The waiting end holds the cell directly.
 */
#include "daemon_state/change_outcome.h"

namespace quorvane::daemon_state {
namespace detail {

void ChangeCell::settle(ChangeOutcome o) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (outcome) return;
    outcome = std::move(o);
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  cv.notify_all();
}

ChangeSettler::~ChangeSettler() {
  if (cell) cell->settle(ChangeOutcome{ChangeVerdict::kFailed, std::string(kChangeNotApplied)});
}

}  // namespace detail

void ChangePromise::settle(ChangeOutcome outcome) const {
  if (settler_ && settler_->cell) settler_->cell->settle(std::move(outcome));
}

std::optional<ChangeOutcome> ChangeWait::wait(std::chrono::milliseconds bound) const {
  if (!cell_) return std::nullopt;
  std::unique_lock<std::mutex> lk(cell_->mu);
  cell_->cv.wait_for(lk, bound, [&] { return cell_->outcome.has_value(); });
  return cell_->outcome;
}

std::pair<ChangePromise, ChangeWait> make_change_pair() {
  auto cell = std::make_shared<detail::ChangeCell>();
  ChangePromise p;
  p.settler_ = std::make_shared<detail::ChangeSettler>(cell);
  ChangeWait w;
  w.cell_ = std::move(cell);
  return {std::move(p), std::move(w)};
}

void tell_settled(std::vector<SettledChange>& settled) {
  for (SettledChange& s : settled) s.promise.settle(std::move(s.outcome));
  settled.clear();
}

}  // namespace quorvane::daemon_state
