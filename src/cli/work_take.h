// `take`: lease the best open task for this agent at the task's home host,
// falling back to this host's daemon when a remote home is away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/client_api.h"

namespace quorvane::cli::work {

inline constexpr std::string_view kNothingOpen = "(nothing open)\n";
inline constexpr std::string_view kNothingFree = "(nothing free — every open task is already claimed)\n";
inline constexpr std::string_view kLeasedHere = "(leased {} for {}s as {})\n";
inline constexpr std::string_view kLeasedFromHome = "(leased {} for {}s as {}, from its home host {})\n";
inline constexpr std::string_view kLeasedLocally = "(leased {} locally as {}; its home host is away)\n";
inline constexpr std::string_view kHomeUnreachable = "take: {} unreachable ({}) — claiming locally instead\n";
inline constexpr std::string_view kClaimsPath = "/claims";

struct ClaimOutcome {
  enum class Kind { kGranted, kRefused, kFailed };
  Kind kind = Kind::kFailed;
  std::string error;  // the HTTP client's description, for kFailed
};

// POST {base_url}/claims with {"holder","key","ttl_ms"}; the status decides:
// below 400 granted, 409 refused, anything else failed.
ClaimOutcome claim_request(const LocalApi& home, std::string_view key, std::string_view holder,
                           std::uint64_t ttl_ms);

// The request body, two-space indent, keys in that order.
std::string claim_body(std::string_view holder, std::string_view key, std::uint64_t ttl_ms);

// seconds * 1000, saturating at 2^64-1 (the store clamps to 6 h anyway).
std::uint64_t ttl_millis(std::uint64_t seconds);

}  // namespace quorvane::cli::work
