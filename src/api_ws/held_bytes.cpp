#include "api_ws/held_bytes.h"

#include <utility>

namespace quorvane::api_ws {

HeldBytes::HeldBytes(bool read_only, std::function<void()> close)
    : class_(read_only ? api_http::CredentialClass::ReadOnly : api_http::CredentialClass::Full),
      holder_(api_http::reply_budget(), std::move(close)) {}

bool HeldBytes::take(std::size_t n) {
  if (n == 0) return true;
  if (!holder_.try_reserve(class_, n)) return false;
  held_ += n;
  return true;
}

void HeldBytes::keep_only(std::size_t keep) {
  if (held_ <= keep) return;
  holder_.release(class_, held_ - keep);
  held_ = keep;
}

}  // namespace quorvane::api_ws
