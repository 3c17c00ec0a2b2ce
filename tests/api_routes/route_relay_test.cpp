/*
 * Tests the relay routes. The config getter reports the global egress flag, forced mode and target
 * URL as JSON, while the config and mode setters parse a body and queue a request into
 * SharedState. Globals set here persist across tests, so the first test restores them at its end.
 */
#include "api_routes/route_relay.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "lib/process_flags.h"
#include "lib/relay_target.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Builds the expected 400 body from the same parser's error message, so the cases do not depend on
// its wording.
std::string invalid_json_answer(std::string_view body) {
  return R"({"error":"invalid JSON body: )" + model::parse_json_value(body).error().message + "\"}";
}

std::string get_config() {
  api::ResponseWriter w;
  route_relay_config_get(w);
  const Response r = parse(w);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  return r.body;
}

TEST(RelayRoutes, ConfigShowsFlagsAndTargetUrlOnly) {
  lib::set_relay_config(std::nullopt);
  lib::relay_egress_flag() = false;
  lib::relay_forced() = false;
  EXPECT_EQ(get_config(), R"({"egress":false,"mode":false,"target":null})");

  // The target holds credentials beside the URL; the answer shows only the URL, checked by
  // searching for each secret.
  lib::set_relay_config(lib::RelayTarget{"https://up.example:8443", "secret-relay", "cf-id", "cf-secret", "up", "ab"});
  lib::relay_forced() = true;
  const std::string shown = get_config();
  EXPECT_EQ(shown, R"({"egress":false,"mode":true,"target":"https://up.example:8443"})");
  for (const char* secret : {"secret-relay", "cf-id", "cf-secret"}) EXPECT_EQ(shown.find(secret), std::string::npos);

  lib::set_relay_config(std::nullopt);
  lib::relay_egress_flag() = true;
  lib::relay_forced() = false;
  EXPECT_EQ(get_config(), R"({"egress":true,"mode":false,"target":null})");
  // Reset so later tests start with egress off.
  lib::relay_egress_flag() = false;
}

TEST(RelayRoutes, ConfigQueuesAnyJsonWithTypedMembers) {
  struct Case {
    std::string body;
    int status;
    std::optional<std::string> endpoint;
    std::optional<bool> egress;
  };
  // Members of the wrong type are dropped rather than rejected, and a non-object JSON value still
  // queues a request with both fields empty; only unparsable bodies get 400 and queue nothing.
  const Case cases[] = {
      {R"({"endpoint":"UP"})", 200, "UP", {}},
      {R"({"endpoint":"","egress":true})", 200, "", true},
      {R"({"endpoint":7,"egress":"yes","other":1})", 200, {}, {}},
      {R"({"egress":false})", 200, {}, false},
      {"[1,2]", 200, {}, {}},
      {"\"UP\"", 200, {}, {}},
      {"{", 400, {}, {}},
      {"", 400, {}, {}},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    api::ResponseWriter w;
    route_relay_config_set(w, state, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.status == 200 ? R"({"queued":"relay-config"})" : invalid_json_answer(c.body)) << c.body;
    const auto slot = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.relay_config_request; });
    ASSERT_EQ(slot.has_value(), c.status == 200) << c.body;
    if (slot) {
      EXPECT_EQ(slot->endpoint, c.endpoint) << c.body;
      EXPECT_EQ(slot->egress, c.egress) << c.body;
    }
  }

  // A second request replaces the first, so the slot holds only the latest endpoint.
  daemon_state::SharedState state;
  for (const char* body : {R"({"endpoint":"a"})", R"({"endpoint":"b"})"}) {
    api::ResponseWriter w;
    route_relay_config_set(w, state, body);
  }
  const auto slot = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.relay_config_request; });
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->endpoint, "b");
}

TEST(RelayRoutes, ModeNeedsABooleanOn) {
  constexpr const char* kProvide = R"({"error":"provide {\"on\": true|false}"})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::optional<bool> queued;
  };
  // on must be a JSON boolean: 1, a string, a missing member or an array all give the provide
  // answer, extra members are ignored, and broken JSON gets the parser's message instead.
  const Case cases[] = {
      {R"({"on":true})", 200, R"({"queued":"relay-mode"})", true},
      {R"({"on":false,"x":1})", 200, R"({"queued":"relay-mode"})", false},
      {R"({"on":"yes"})", 400, kProvide, {}},
      {R"({"on":1})", 400, kProvide, {}},
      {"{}", 400, kProvide, {}},
      {"[true]", 400, kProvide, {}},
      {"{\"on\":", 400, invalid_json_answer("{\"on\":"), {}},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    api::ResponseWriter w;
    route_relay_mode_set(w, state, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(state.data().with([](daemon_state::SharedStateData& d) { return d.requests.relay_mode_request; }),
              c.queued)
        << c.body;
  }
}

}  // namespace
}  // namespace quorvane::api_routes
