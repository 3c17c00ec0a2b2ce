/*
 * Maps the lease registry to and from JSON through record specs. Claim and Registry each declare
 * their members once, in a static spec that the text reader, the writer and the value-tree
 * converter all share. A registry's `claims` map goes through a local codec: stream reading uses
 * claim_from_json, while tree reading and writing go straight to the generic map codec.
 */
#include "model/lease.h"

namespace quorvane::model {
namespace {

// The `claims` member of a registry goes through claim_from_json.
struct ClaimMapCodec {
  // Stream reading goes through claim_from_json, which itself uses the generic map codec, so both
  // reading paths treat the map the same way.
  static bool read(JsonReader& r, ClaimMap& out) { return claim_from_json(r, out); }
  static bool read_tree(const JsonValue& v, ClaimMap& out, std::string& error) {
    return JsonCodec<ClaimMap>::read_tree(v, out, error);
  }
  template <class W>
  static void write(W& w, const ClaimMap& v) {
    JsonCodec<ClaimMap>::write(w, v);
  }
};

}  // namespace

const JsonRecordSpec<Claim>& Claim::json_spec() {
  // A function-local static, built on the first call and shared by every later read and write.
  static const JsonRecordSpec<Claim> spec(
      "Claim",
      required_field("key", &Claim::key),
      required_field("holder", &Claim::holder),
      required_field("granted_ms", &Claim::granted_ms),
      required_field("expires_ms", &Claim::expires_ms),
      required_field("fence", &Claim::fence));
  return spec;
}

const JsonRecordSpec<Registry>& Registry::json_spec() {
  static const JsonRecordSpec<Registry> spec(
      "Registry",
      required_field<ClaimMapCodec>("claims", &Registry::claims),
      required_field("next_fence", &Registry::next_fence));
  return spec;
}

std::string registry_to_json(const Registry& registry) {
  return write_json(registry, JsonStyle::kCompact);
}

lib::Result<Registry> registry_from_json(std::string_view text) {
  return read_json<Registry>(text);
}

bool claim_from_json(JsonReader& r, ClaimMap& out) { return JsonCodec<ClaimMap>::read(r, out); }

JsonValue claim_to_value(const Claim& claim) { return to_json_tree(claim); }

JsonValue claims_to_json_array(const std::vector<Claim>& claims) {
  JsonValue out = JsonValue::array();
  for (const Claim& c : claims) out.push_back(claim_to_value(c));
  return out;
}

}  // namespace quorvane::model
