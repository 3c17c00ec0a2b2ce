// The lease registry: one lease (`Claim`) per named key, each grant carrying
// a fence from the registry's strictly increasing counter. `claims.json`
// holds the registry as compact JSON in declaration order; lease replies of
// the API carry claims as value trees, whose keys come in byte order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "model/json_record.h"

namespace quorvane::model {

struct Claim {
  std::string key;              // the lease's name, e.g. "task:<id>"
  std::string holder;
  std::uint64_t granted_ms = 0;  // Unix ms of the grant or last renewal
  std::uint64_t expires_ms = 0;  // Unix ms at which the lease lapses
  std::uint64_t fence = 0;       // fence handed out with that grant

  // All five fields required; array form of exactly five elements.
  static const JsonRecordSpec<Claim>& json_spec();

  bool operator==(const Claim&) const = default;
};

// Live leases by lease key; iteration is in byte order of the keys.
using ClaimMap = std::map<std::string, Claim>;

struct Registry {
  // Invariant kept by the lease store (not checked when read): each claim
  // sits under its own `key`.
  ClaimMap claims;
  std::uint64_t next_fence = 0;  // the last fence handed out; 0 when new

  static const JsonRecordSpec<Registry>& json_spec();

  bool operator==(const Registry&) const = default;
};

// The whole content of `claims.json`: compact, no white space, claims in
// byte order of their keys, e.g. {"claims":{},"next_fence":0}.
std::string registry_to_json(const Registry& registry);

// Reads the text of `claims.json`. The first error ends the reading.
lib::Result<Registry> registry_from_json(std::string_view text);

// Reads the `claims` map at the cursor: each member name a lease key, each
// value a Claim; a name given twice keeps the later claim. Failures go
// through the reader.
bool claim_from_json(JsonReader& r, ClaimMap& out);

// A claim as a JSON object value (written: expires_ms, fence, granted_ms,
// holder, key).
JsonValue claim_to_value(const Claim& claim);

// A JSON array value of claim_to_value of each claim, in list order.
JsonValue claims_to_json_array(const std::vector<Claim>& claims);

}  // namespace quorvane::model
