// The credential class a request head claims, as the HTTP layer counts its
// reply memory before the handler has looked at the request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_http/reply_budget.h"
#include "api_http/types.h"

namespace quorvane::api_http {

// The token a request head presents: the bearer header's, else the first
// "token" query value; none without either (a view into `request`).
std::optional<std::string_view> presented_token(const FrontRequest& request);

// Full when the request presents the live master token (bearer header or
// "token" query value); ReadOnly when it presents another token, which may
// be a share or peer token (a refusal later counts it as None); None
// without a token. Only a budget decision: the handler checks the request.
// `master_token` is asked only when a token is presented: it reads the
// daemon's shared state, which a flood of tokenless requests must not touch.
CredentialClass claimed_credential(const FrontRequest& request, const std::function<std::string()>& master_token);

// The class a reply is counted under once its status is known: an answer
// refusing the credential (401) puts the request with those without one.
CredentialClass answered_credential(CredentialClass claimed, std::uint16_t status);

}  // namespace quorvane::api_http
