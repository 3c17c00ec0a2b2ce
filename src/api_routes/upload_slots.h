// Uploads in flight per presented token: at most three at once for one
// token. A request without a token counts under the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::api_routes {

inline constexpr std::uint64_t kUploadsPerToken = 3;

// A held slot; gives it back when destroyed.
class UploadSlot {
 public:
  explicit UploadSlot(std::string token) : token_(std::move(token)) {}
  ~UploadSlot();
  // The slot moves with an upload that outlives the step that took it.
  UploadSlot(UploadSlot&& other) noexcept : token_(std::move(other.token_)), held_(std::exchange(other.held_, false)) {}
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;
  UploadSlot& operator=(UploadSlot&&) = delete;

 private:
  std::string token_;
  bool held_ = true;
};

// Takes a slot for `token`, or answers the number already in flight when
// that number is at the cap.
struct SlotRefusal {
  std::uint64_t in_flight = 0;
};
std::optional<SlotRefusal> take_upload_slot(std::string_view token, std::optional<UploadSlot>& slot);

// Uploads in flight for `token` (for tests).
std::uint64_t uploads_in_flight(std::string_view token);

}  // namespace quorvane::api_routes
