// The lease store: mutual exclusion over named keys on one host. A lease
// (model::Claim) is held for a limited time; the same holder may renew at
// any time; every grant takes a new fence from a counter that only grows,
// across restarts too.
//
// One registry per daemon, behind one lock: each operation runs inside the
// store's transaction (load once, prune, snapshot, operation, and a durable
// write of claims.json under the lock when the registry changed, so writes
// keep the order of their transactions and a grant is answered only once it
// is on disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "model/lease.h"

namespace quorvane::fleet {

inline constexpr std::string_view kClaimsFileName = "claims.json";
inline constexpr std::string_view kClaimsTmpSuffix = ".tmp";
inline constexpr std::uint64_t kMinTtlMs = 1000;
inline constexpr std::uint64_t kMaxTtlMs = 21600000;  // 6 h
inline constexpr std::uint64_t kDefaultTtlMs = 300000;
inline constexpr std::size_t kKeyLimit = 200;
inline constexpr std::size_t kHolderLimit = 100;
inline constexpr std::string_view kKeyField = "key";
inline constexpr std::string_view kHolderField = "holder";
inline constexpr std::string_view kFieldEmpty = "{} is empty";
inline constexpr std::string_view kFieldTooLong = "{} is longer than {} characters";
inline constexpr std::string_view kFieldControl = "{} contains control characters";
inline constexpr std::string_view kSaveFailed = "could not save claims.json: {}";
inline constexpr std::string_view kFencesExhausted =
    "no fence left: the last fence handed out is the largest one (18446744073709551615)";

// <state>/quorvane/claims.json, unless a replacement path is set (tests).
std::filesystem::path claims_path();
void set_claims_path_override(std::optional<std::filesystem::path> path);

// Trimmed (Unicode White_Space) text, or "{name} is empty", "{name} is longer
// than {limit} characters" (scalar values), "{name} contains control
// characters" (U+0000..U+001F, U+007F..U+009F), tested in that order.
lib::Result<std::string> check_claim_field(std::string_view name, std::string_view value, std::size_t limit);

// Removes every claim with expires_ms <= now.
void claims_prune_expired(model::ClaimMap& claims, std::uint64_t now_ms);

// Copies of the claims with expires_ms > now, in key order.
std::vector<model::Claim> claims_live(const model::Registry& registry, std::uint64_t now_ms);

struct AcquireOutcome {
  // kExhausted: a grant would need a fence past the largest value; fences
  // never wrap, so nothing is granted (message says so).
  enum class Kind { kGranted, kRefused, kInvalid, kExhausted };
  Kind kind = Kind::kInvalid;
  model::Claim claim;   // the new claim, or the other holder's live claim
  std::string message;  // for kInvalid and kExhausted
};

// Validates key (200) then holder (100), clamps the ttl to [1 s, 6 h],
// refuses when another holder's lease is live, else grants a new fence.
AcquireOutcome claims_acquire(model::Registry& registry, std::string_view key, std::string_view holder,
                              std::uint64_t ttl_ms, std::uint64_t now_ms);

// Removes the key's lease when `holder` (already trimmed) holds it live.
bool claims_release(model::ClaimMap& claims, std::string_view key, std::string_view holder, std::uint64_t now_ms);

// The daemon's registry and its file.
class LeaseStore {
 public:
  using Clock = std::function<std::uint64_t()>;  // Unix ms
  using PathFn = std::function<std::filesystem::path()>;

  explicit LeaseStore(Clock clock = {}, PathFn path = {});

  std::vector<model::Claim> list_live(std::uint64_t now_ms);
  // A grant that cannot be saved is undone and comes back as the error
  // "could not save claims.json: <error>"; one that would need a fence past
  // the largest value comes back as the error kFencesExhausted.
  lib::Result<AcquireOutcome> acquire(std::string_view key, std::string_view holder, std::uint64_t ttl_ms,
                                      std::uint64_t now_ms);
  // A removal that cannot be saved stays (the lease is gone in memory) and
  // is logged.
  bool release(std::string_view key, std::string_view holder, std::uint64_t now_ms);

 private:
  // Lock held: load once, prune at a fresh clock reading.
  void prepare();
  lib::Status save();

  std::mutex mu_;
  std::optional<model::Registry> registry_;
  Clock clock_;
  PathFn path_;
};

// The daemon's one store (created on first use, never destroyed).
LeaseStore& claims_store();

}  // namespace quorvane::fleet
