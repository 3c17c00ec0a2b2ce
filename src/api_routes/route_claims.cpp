/*
 * Turns a POST body into a lease request and answers with the lease store's verdict as JSON. Both
 * routes parse the body with read_body, read the Unix clock in milliseconds once, and pass key,
 * holder and that instant to the store. The claim route also passes the time-to-live and echoes
 * the same instant back as now_ms.
 */
#include "api_routes/route_claims.h"

#include <optional>
#include <string>

#include "lib/log.h"
#include "lib/text.h"
#include "lib/unix_time.h"
#include "model/json_record.h"

namespace quorvane::api_routes {

namespace {

// Parsed request fields; ttl_ms keeps fleet::kDefaultTtlMs unless the body gives a usable value.
struct KeyHolder {
  std::string key;
  std::string holder;
  std::uint64_t ttl_ms = fleet::kDefaultTtlMs;
};

// An object body with string members `key` and `holder`; `ttl_ms` only when
// written as a plain non-negative integer that fits in 64 bits.
std::optional<KeyHolder> read_body(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const model::JsonValue& v = parsed.value();
  const auto key = v.find("key");
  const auto holder = v.find("holder");
  if (key == v.end() || holder == v.end() || !key->is_string() || !holder->is_string()) return std::nullopt;
  KeyHolder out;
  out.key = key->get<std::string>();
  out.holder = holder->get<std::string>();
  // A negative, fractional or non-numeric ttl_ms is ignored rather than refused, so {"ttl_ms":-5}
  // leaves the default in place.
  if (const auto ttl = v.find("ttl_ms"); ttl != v.end() && ttl->is_number_unsigned()) {
    out.ttl_ms = ttl->get<std::uint64_t>();
  }
  return out;
}

}  // namespace

void route_post_claims(api::ResponseWriter& w, fleet::LeaseStore& store, std::string_view body) {
  const auto req = read_body(body);
  if (!req) {
    api::write_json_error(w, 400, kExpectedClaim);
    return;
  }
  // One clock reading serves both the store's expiry arithmetic and the now_ms member, so a client
  // compares the claim's times with the exact instant the store used.
  const std::uint64_t now = lib::unix_millis_now();
  lib::Result<fleet::AcquireOutcome> outcome = store.acquire(req->key, req->holder, req->ttl_ms, now);
  if (!outcome.ok()) {
    api::write_json_error(w, 500, outcome.error().message);
    return;
  }
  using Kind = fleet::AcquireOutcome::Kind;
  // kInvalid is the store rejecting a field, and its message says why; this is apart from the save
  // failure above, which gives 500.
  if (outcome->kind == Kind::kInvalid) {
    api::write_json_error(w, 400, outcome->message);
    return;
  }
  const bool granted = outcome->kind == Kind::kGranted;
  model::JsonValue answer = model::JsonValue::object();
  answer["claim"] = model::claim_to_value(outcome->claim);
  answer["granted"] = granted;
  answer["now_ms"] = now;
  // A refused claim still carries the store's current claim, so the 409 body shows who holds the
  // key.
  api::write_json_response(w, granted ? 200 : 409, model::write_json(answer));
}

void route_post_claims_release(api::ResponseWriter& w, fleet::LeaseStore& store, std::string_view body) {
  const auto req = read_body(body);
  if (!req) {
    api::write_json_error(w, 400, kExpectedRelease);
    return;
  }
  const std::uint64_t now = lib::unix_millis_now();
  // Key and holder are trimmed of surrounding whitespace here, while acquire above receives them
  // as read.
  const bool released =
      store.release(std::string(lib::trim_ws(req->key)), std::string(lib::trim_ws(req->holder)), now);
  // Whether or not anything was released, the status stays 200; only the flag differs.
  api::write_json_response(w, 200, released ? "{\"released\":true}" : "{\"released\":false}");
}

}  // namespace quorvane::api_routes
