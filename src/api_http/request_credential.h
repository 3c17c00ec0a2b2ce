// The credential a request presents: read once from its head, by one rule,
// and the class it claims as the HTTP layer counts its reply memory before
// the handler has looked at the request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_http/reply_budget.h"
#include "api_http/types.h"

namespace quorvane::api_http {

// The token a request head presents. On a terminal stream path
// (parse_ws_path): the first "token" query value, percent-decoded, else
// the last authorization value that begins with "Bearer " (this case), the
// rest as sent; none without a query part at all. On any other path: the
// last authorization value whose scheme is "bearer" in any case, the rest
// trimmed, else the first "token" query value as sent (an empty one
// counts). Authorization values with bytes other than TAB and 0x20..0x7E
// are passed over: the handler never sees them. Everything that judges the
// request goes by this one reading (FrontRequest::presented).
std::optional<PresentedToken> read_credential(std::string_view target, const HeaderList& headers);

// The rest of the last authorization value, made of TAB and 0x20..0x7E
// only, that begins with "Bearer " (exact case) or, with `any_case`, with
// those 7 bytes in any case; none without one. A later line replaces an
// earlier one.
std::optional<std::string_view> last_bearer(const HeaderList& headers, bool any_case);

// The token of the request's reading (FrontRequest::presented), a view
// into `request`.
std::optional<std::string_view> presented_token(const FrontRequest& request);

// What the handler is handed of the request's authorization: every
// authorization value goes, and a reading taken from one comes back as the
// single value "Bearer <token>", so that the handler can only find the
// token of the reading (a reading taken from the query leaves the query to
// say it).
void hand_on_credential(FrontRequest& request);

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
