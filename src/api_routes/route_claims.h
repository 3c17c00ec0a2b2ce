// POST /claims and POST /claims/release: the lease store's grant and release
// over HTTP. GET /claims is answered by the router itself from the same
// store. Replies are compact JSON objects, members in byte order.
#pragma once

#include <string_view>

#include "api/writers.h"
#include "fleet/leases.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kClaimsLogTarget = "quorvane::api::claims";
inline constexpr std::string_view kExpectedClaim = "expected {\"key\":\"\u2026\",\"holder\":\"\u2026\",\"ttl_ms\":\u2026}";
inline constexpr std::string_view kExpectedRelease = "expected {\"key\":\"\u2026\",\"holder\":\"\u2026\"}";

// 200 granted/renewed, 409 refused with the holder's live claim, 400 for a
// bad body or field, 500 when the grant cannot be saved (and is undone).
void route_post_claims(api::ResponseWriter& w, fleet::LeaseStore& store, std::string_view body);

// 200 {"released":true|false}; 400 for a bad body.
void route_post_claims_release(api::ResponseWriter& w, fleet::LeaseStore& store, std::string_view body);

}  // namespace quorvane::api_routes
