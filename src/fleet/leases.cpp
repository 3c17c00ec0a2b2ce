/*
 * Validates, prunes, lists, grants and releases claims on a model::Registry, and LeaseStore runs
 * those operations as locked transactions over one registry kept in a JSON file. Each public
 * LeaseStore method takes mu_ and calls prepare, which loads the file on first use and prunes at
 * the store's own clock. It then runs the free function and saves only if the registry changed.
 * acquire keeps a snapshot so a failed save can be rolled back, while release keeps its removal
 * even when saving fails. The file path comes from a PathFn, by default claims_path, which a
 * process-wide override can redirect.
 */
#include "fleet/leases.h"

#include <fmt/format.h>

#include <limits>
#include <shared_mutex>

#include "lib/replace_file.h"
#include "lib/state_file.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unix_time.h"
#include "lib/utf8.h"

namespace quorvane::fleet {

namespace {

constexpr std::string_view kLogTarget = "quorvane::fleet::leases";

// A shared_mutex lets many claims_path calls read at once, while set_claims_path_override takes it
// exclusively.
struct ClaimsPathOverride {
  std::shared_mutex mu;
  std::optional<std::filesystem::path> path;
};

ClaimsPathOverride& claims_override() {
  // The slot is allocated once and never deleted, so it stays usable even if it is reached during
  // static destruction.
  static auto* slot = new ClaimsPathOverride;
  return *slot;
}

}  // namespace

std::filesystem::path claims_path() {
  ClaimsPathOverride& o = claims_override();
  {
    std::shared_lock lock(o.mu);
    // The path is copied out while the shared lock is held, so a later override cannot change the
    // value already returned.
    if (o.path) return *o.path;
  }
  return lib::state_dir() / lib::kProductDirName / kClaimsFileName;
}

void set_claims_path_override(std::optional<std::filesystem::path> path) {
  ClaimsPathOverride& o = claims_override();
  std::unique_lock lock(o.mu);
  o.path = std::move(path);
}

lib::Result<std::string> check_claim_field(std::string_view name, std::string_view value, std::size_t limit) {
  // Trimming comes first, so a value of only whitespace is reported as empty, the length limit
  // applies to the trimmed text, and the trimmed text is what is returned.
  const std::string_view t = lib::trim_ws(value);
  if (t.empty()) return lib::Error(fmt::format(fmt::runtime(kFieldEmpty), name));
  if (lib::count_chars(t) > limit) return lib::Error(fmt::format(fmt::runtime(kFieldTooLong), name, limit));
  bool control = false;
  // The loop advances by each character's encoded length and stops at the first control character.
  for (std::size_t i = 0; i < t.size() && !control;) {
    const lib::Utf8Step step = lib::decode_utf8_at(t, i);
    control = lib::is_control_char(step.code_point);
    i += step.length;
  }
  if (control) return lib::Error(fmt::format(fmt::runtime(kFieldControl), name));
  return std::string(t);
}

void claims_prune_expired(model::ClaimMap& claims, std::uint64_t now_ms) {
  // A claim whose expires_ms equals now counts as expired, which matches claims_live's strict
  // test, so a claim is live only while now < expires_ms.
  std::erase_if(claims, [&](const auto& kv) { return kv.second.expires_ms <= now_ms; });
}

std::vector<model::Claim> claims_live(const model::Registry& registry, std::uint64_t now_ms) {
  std::vector<model::Claim> out;
  for (const auto& [key, claim] : registry.claims) {
    if (claim.expires_ms > now_ms) out.push_back(claim);
  }
  return out;
}

AcquireOutcome claims_acquire(model::Registry& registry, std::string_view key, std::string_view holder,
                              std::uint64_t ttl_ms, std::uint64_t now_ms) {
  AcquireOutcome out;
  auto k = check_claim_field(kKeyField, key, kKeyLimit);
  if (!k.ok()) {
    out.message = k.error().message;
    return out;
  }
  auto h = check_claim_field(kHolderField, holder, kHolderLimit);
  if (!h.ok()) {
    out.message = h.error().message;
    return out;
  }
  // For example, a ttl of 0 becomes 1000 ms and a ttl of 10^9 becomes 21600000 ms.
  const std::uint64_t ttl = std::clamp(ttl_ms, kMinTtlMs, kMaxTtlMs);
  auto it = registry.claims.find(k.value());
  // A live claim held by the same holder falls through to a fresh grant, so a renewal gets a new
  // fence and a new expiry. An expired claim held by anyone is simply overwritten.
  if (it != registry.claims.end() && it->second.expires_ms > now_ms && it->second.holder != h.value()) {
    out.kind = AcquireOutcome::Kind::kRefused;
    out.claim = it->second;
    return out;
  }
  // The counter is tested before it is incremented, so it never wraps to 0. Refused and invalid
  // requests return earlier and use up no fence.
  if (registry.next_fence == std::numeric_limits<std::uint64_t>::max()) {
    out.kind = AcquireOutcome::Kind::kExhausted;
    out.message = std::string(kFencesExhausted);
    return out;
  }
  registry.next_fence += 1;
  model::Claim c;
  c.key = k.value();
  c.holder = h.value();
  c.granted_ms = now_ms;
  // The addition saturates: if now_ms + ttl would pass the largest value, the expiry is pinned at
  // that value.
  c.expires_ms = now_ms > std::numeric_limits<std::uint64_t>::max() - ttl ? std::numeric_limits<std::uint64_t>::max()
                                                                           : now_ms + ttl;
  // The fence is the counter's new value, so each grant gets a fence greater than every earlier
  // one.
  c.fence = registry.next_fence;
  registry.claims[c.key] = c;
  out.kind = AcquireOutcome::Kind::kGranted;
  out.claim = std::move(c);
  return out;
}

bool claims_release(model::ClaimMap& claims, std::string_view key, std::string_view holder, std::uint64_t now_ms) {
  // The key is looked up as given, without the trimming that check_claim_field applies in acquire.
  auto it = claims.find(std::string(key));
  if (it == claims.end()) return false;
  // An expired claim is not held even by its own holder, so false comes back and nothing is erased
  // here; prepare prunes it instead.
  if (it->second.holder != holder || it->second.expires_ms <= now_ms) return false;
  claims.erase(it);
  return true;
}

LeaseStore::LeaseStore(Clock clock, PathFn path)
    : clock_(clock ? std::move(clock) : Clock(lib::unix_millis_now)), path_(path ? std::move(path) : PathFn(claims_path)) {}

void LeaseStore::prepare() {
  if (!registry_) {
    model::Registry r;
    // A read failure, invalid UTF-8 or a parse failure all leave an empty registry. registry_ is
    // set either way, so the file is not read again on later calls.
    if (auto text = lib::read_regular_file(path_(), lib::kStateFileCap); text.ok() && lib::is_valid_utf8(*text)) {
      if (auto parsed = model::registry_from_json(*text); parsed.ok()) r = std::move(parsed).value();
    }
    registry_ = std::move(r);
  }
  // Pruning uses clock_, not the caller's now_ms, so it always cuts at the current time.
  claims_prune_expired(registry_->claims, clock_());
}

lib::Status LeaseStore::save() {
  const std::filesystem::path path = path_();
  (void)lib::create_dirs(path.parent_path());
  std::filesystem::path tmp = path;
  tmp += kClaimsTmpSuffix;
  // The registry is written to a sibling path ending in kClaimsTmpSuffix, which then replaces the
  // target.
  return lib::replace_file_durably(path, tmp, model::registry_to_json(*registry_), 0666);
}

std::vector<model::Claim> LeaseStore::list_live(std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  prepare();
  return claims_live(*registry_, now_ms);
}

lib::Result<AcquireOutcome> LeaseStore::acquire(std::string_view key, std::string_view holder, std::uint64_t ttl_ms,
                                                std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  prepare();
  // This copy serves both for change detection and for rollback.
  const model::Registry before = *registry_;
  AcquireOutcome out = claims_acquire(*registry_, key, holder, ttl_ms, now_ms);
  // Only kExhausted becomes an error; kInvalid and kRefused come back as ordinary outcomes.
  if (out.kind == AcquireOutcome::Kind::kExhausted) {
    QV_WARN(kLogTarget, "leases: {}", out.message);
    return lib::Error(out.message);
  }
  // Refused and invalid requests leave the registry equal to the snapshot and skip the write. A
  // grant always differs, because next_fence grows.
  if (*registry_ == before) return out;
  if (lib::Status st = save(); !st) {
    // Undone: a grant is never answered unless it is on disk, so no fence
    // handed out is ever handed out again after a restart.
    *registry_ = before;
    QV_WARN(kLogTarget, "leases: could not save claims.json: {}", st.error().message);
    return lib::Error(fmt::format(fmt::runtime(kSaveFailed), st.error().message));
  }
  return out;
}

bool LeaseStore::release(std::string_view key, std::string_view holder, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  prepare();
  const bool removed = claims_release(registry_->claims, key, holder, now_ms);
  if (removed) {
    // A failed save only logs here: the claim stays removed in memory, and the next successful
    // save writes that.
    if (lib::Status st = save(); !st) {
      QV_WARN(kLogTarget, "leases: could not save claims.json after a release: {}", st.error().message);
    }
  }
  return removed;
}

LeaseStore& claims_store() {
  // Leaked on purpose, like the path override, so the store is never destroyed.
  static auto* store = new LeaseStore;
  return *store;
}

}  // namespace quorvane::fleet
