/*
 * Wraps a reply-budget holder and charges a session's bytes to the full or the read-only class,
 * chosen once from its access.
 */
#include "api_ws/held_bytes.h"

#include <utility>

namespace quorvane::api_ws {

HeldBytes::HeldBytes(bool read_only, std::function<void()> close)
    : class_(read_only ? api_http::CredentialClass::ReadOnly : api_http::CredentialClass::Full),
      holder_(api_http::reply_budget(), std::move(close)) {}

// Zero bytes succeed without asking the budget.
bool HeldBytes::take(std::size_t n) { return n == 0 || holder_.try_reserve(class_, n); }

void HeldBytes::keep_only(std::size_t keep) {
  const std::size_t held = holder_.held(class_);
  if (held > keep) holder_.release(class_, held - keep);
}

}  // namespace quorvane::api_ws
