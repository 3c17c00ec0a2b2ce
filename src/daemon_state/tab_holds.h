// What clients handed over for one tab and the tab has not taken yet,
// counted per tab from the moment a route queues it until it is applied or
// dropped, wherever it waits meanwhile: the shared queue, the request step,
// a busy tab's backlog, the tab's job. The count travels with the request
// as a hold, so no step that moves the request can lose it, and a route can
// refuse at once, under the record's lock, what would take a tab past its
// bound, for as long as the tab stays busy.
//
// Lock order: a route may take a hold while it holds the record's lock; a
// hold is given back under this cell's lock alone, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::daemon_state {

class TabHolds;

// One amount held for one tab. Copies share it; it is given back when the
// last copy is destroyed. A default one holds nothing.
class TabHold {
 public:
  TabHold() = default;
  bool held() const { return hold_ != nullptr; }
  // Takes over what `more` holds (for the same tab of the same cell), so
  // that both are given back together.
  void join(TabHold&& more);

 private:
  friend class TabHolds;
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

class TabHolds : public std::enable_shared_from_this<TabHolds> {
 public:
  explicit TabHolds(std::uint64_t bound) : bound_(bound) {}

  // A hold of `amount` for the tab when what the tab holds already, plus
  // `also_waiting` (what waits for it where no hold counts, such as the
  // bytes its event loop has not written yet), plus `amount` stays within
  // the bound; none otherwise.
  std::optional<TabHold> take(std::string_view tab_id, std::uint64_t amount, std::uint64_t also_waiting = 0);

  // What the tab holds now.
  std::uint64_t held(std::string_view tab_id) const;

  std::uint64_t bound() const { return bound_; }

 private:
  friend struct TabHold::Hold;
  void give_back(const std::string& tab_id, std::uint64_t amount);

  const std::uint64_t bound_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> held_;
};

}  // namespace quorvane::daemon_state
