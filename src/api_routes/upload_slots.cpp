/*
 * Counts uploads in flight per token in one process-wide map guarded by a mutex. take_upload_slot
 * increments the count and hands back an UploadSlot; the slot's destructor decrements it and
 * erases the entry at zero.
 */
#include "api_routes/upload_slots.h"

#include <map>
#include <mutex>

namespace quorvane::api_routes {
namespace {

// Process-wide; an entry exists only while its count is at least 1.
struct SlotTable {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

SlotTable& table() {
  static SlotTable t;
  return t;
}

}  // namespace

UploadSlot::~UploadSlot() {
  if (!held_) return;
  SlotTable& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.counts.find(token_);
  // A missing entry means there is nothing left to give back.
  if (it == t.counts.end()) return;
  if (--it->second == 0) t.counts.erase(it);
}

std::optional<SlotRefusal> take_upload_slot(std::string_view token, std::optional<UploadSlot>& slot) {
  SlotTable& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.counts.find(token);
    // At the cap the current count is returned: with 3 in flight, a fourth request gets
    // SlotRefusal{3} and nothing changes.
    if (it != t.counts.end() && it->second >= kUploadsPerToken) return SlotRefusal{it->second};
    if (it == t.counts.end()) it = t.counts.emplace(std::string(token), 0).first;
    ++it->second;
  }
  // The count is already taken, so the slot can be built after the lock is released.
  slot.emplace(std::string(token));
  return std::nullopt;
}

std::uint64_t uploads_in_flight(std::string_view token) {
  SlotTable& t = table();
  std::lock_guard lock(t.mutex);
  const auto it = t.counts.find(token);
  return it == t.counts.end() ? 0 : it->second;
}

}  // namespace quorvane::api_routes
