// What the request step did with a queued change whose client waits for it
// (a cut, an allowlist): the route queues the change with one end of a
// pair, the step settles it once through the other, and the route answers
// with what happened instead of promising what may be refused. An end that
// the step drops without settling (the request failed on the way, the
// daemon stops) settles as not applied, so no client waits for nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::daemon_state {

enum class ChangeVerdict {
  kMade,      // in force, as asked
  kRefused,   // the step would not make it (the tab keeps its settings)
  kFailed,    // it could not be applied
  kTabGone,   // the tab was closed before the step came to it
  kPreconditionFailed,  // the host lacks what the change needs (a cut without bwrap)
  kStopping,  // the daemon stops before the step came to it
};

struct ChangeOutcome {
  ChangeOutcome() = default;
  ChangeOutcome(ChangeVerdict v, std::string why = {}, std::optional<bool> cut = std::nullopt)
      : verdict(v), reason(std::move(why)), net_disabled(cut) {}

  ChangeVerdict verdict = ChangeVerdict::kFailed;
  std::string reason;  // why it was not made; empty when made
  // Made: whether the tab's internet is cut now (a toggle is resolved by the
  // step); none when the change does not say.
  std::optional<bool> net_disabled;
};

// What an end dropped unsettled tells.
inline constexpr std::string_view kChangeNotApplied = "the change could not be applied";
// What a client waiting for a change hears when the daemon stops first.
inline constexpr std::string_view kStoppingChange = "the daemon is stopping; the change was not applied";

namespace detail {
struct ChangeCell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ChangeOutcome> outcome;
  void settle(ChangeOutcome o);
};
struct ChangeSettler {
  explicit ChangeSettler(std::shared_ptr<ChangeCell> c) : cell(std::move(c)) {}
  ChangeSettler(const ChangeSettler&) = delete;
  ChangeSettler& operator=(const ChangeSettler&) = delete;
  ~ChangeSettler();
  std::shared_ptr<ChangeCell> cell;
};
}  // namespace detail

class ChangeWait;

// The step's end, carried in the queued request. Copies share it; a default
// one settles nothing. The first outcome stays.
class ChangePromise {
 public:
  ChangePromise() = default;
  void settle(ChangeOutcome outcome) const;
  bool waited_for() const { return settler_ != nullptr; }

 private:
  friend std::pair<ChangePromise, ChangeWait> make_change_pair();
  std::shared_ptr<detail::ChangeSettler> settler_;
};

// The route's end: its client waits through it.
class ChangeWait {
 public:
  // The outcome once settled, waiting at most `bound`; none when the bound
  // passed first (the change may still be applied later).
  std::optional<ChangeOutcome> wait(std::chrono::milliseconds bound) const;

 private:
  friend std::pair<ChangePromise, ChangeWait> make_change_pair();
  std::shared_ptr<detail::ChangeCell> cell_;
};

std::pair<ChangePromise, ChangeWait> make_change_pair();

// A promise with the outcome the step reached, told once the tab list shows
// it.
struct SettledChange {
  ChangePromise promise;
  ChangeOutcome outcome;
};

// Tells every settled change its outcome and empties the list.
void tell_settled(std::vector<SettledChange>& settled);

}  // namespace quorvane::daemon_state
