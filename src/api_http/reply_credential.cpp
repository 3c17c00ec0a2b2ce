/*
 * Binds a long reply to the token its request presented. The constructor keeps the token and the
 * current revocation count only when both hooks exist. holds() rereads that count and searches the
 * live tokens only after it changes. An empty token_ marks a reply that is never cut.
 */
#include "api_http/reply_credential.h"

#include <algorithm>

#include "api_http/request_credential.h"
#include "lib/text.h"

namespace quorvane::api_http {

ReplyCredential::ReplyCredential(const ApiHooks& hooks, const FrontRequest& request) {
  if (!hooks.revocations || !hooks.live_tokens) return;
  const std::optional<std::string_view> token = presented_token(request);
  if (!token || token->empty()) return;
  token_.assign(*token);
  hooks_ = &hooks;
  seen_ = hooks.revocations();
}

bool ReplyCredential::holds() {
  if (token_.empty()) return true;
  if (revoked_) return false;
  const std::uint64_t now = hooks_->revocations();
  if (now == seen_) return true;
  const std::vector<std::string> live = hooks_->live_tokens();
  const bool valid = std::any_of(live.begin(), live.end(),
                                 [&](const std::string& t) { return lib::constant_time_equal(t, token_); });
  if (valid) seen_ = now;
  // Sticky: once the token is missing from the live list, every later holds() returns false
  // without asking the hooks again.
  revoked_ = !valid;
  return valid;
}

std::shared_ptr<void> ReplyCredential::watch(std::function<void()> on_revocation) const {
  if (token_.empty() || !hooks_->watch_revocations) return nullptr;
  return hooks_->watch_revocations(std::move(on_revocation));
}

}  // namespace quorvane::api_http
