// Relay settings derived from the preferences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "headless/relay_settings.h"
#include "headless/store_preference.h"
#include "lib/process_flags.h"
#include "storage/preferences.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
namespace ql = quorvane::lib;
namespace qs = quorvane::storage;
namespace fs = std::filesystem;

namespace {

// The relay token is built from the id, so "id-2" gets "rt-id-2". The tests below compare against
// that value.
quorvane::model::RemoteEndpoint endpoint(std::string id, std::string label, std::string url) {
  quorvane::model::RemoteEndpoint e;
  e.id = std::move(id);
  e.label = std::move(label);
  e.url = std::move(url);
  e.relay_token = "rt-" + e.id;
  return e;
}

class RelaySettings : public ::testing::Test {
 protected:
  // Each test gets a folder named after the pid and the test. The process-wide relay flag, egress
  // flag, relay config and read-only mode are reset first, so no value carries over from an
  // earlier test.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-relay-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ql::relay_forced().store(false);
    ql::relay_egress_flag().store(false);
    ql::set_relay_config(std::nullopt);
    ql::read_only_mode().store(false);
  }
  // Read-only mode is not reset here; the test that turns it on turns it off again itself.
  void TearDown() override {
    fs::remove_all(root_);
    ql::relay_forced().store(false);
    ql::relay_egress_flag().store(false);
    ql::set_relay_config(std::nullopt);
  }
  // The second URL ends in two slashes, so the tests can check that every trailing slash is
  // removed.
  quorvane::model::Preferences two_endpoints() {
    quorvane::model::Preferences p;
    p.remote_endpoints = {endpoint("id-1", "Alpha", "https://a.example/"),
                          endpoint("id-2", "Beta", "https://b.example//")};
    return p;
  }
  // A relay change as the request step makes it: staged, then saved at the
  // step's end.
  void set_relay(const qds::RelayConfigRequest& request) {
    // The save result is thrown away. Tests that need to know about a failed save check the
    // store's current state or retry it.
    qh::set_relay_endpoint(request, root_);
    (void)qh::daemon_preference_store().save_staged(root_);
  }
  fs::path root_;
};

}  // namespace

TEST_F(RelaySettings, TargetComesFromTheNamedEndpointWithoutTrailingSlashes) {
  auto p = two_endpoints();
  p.relay_endpoint_id = "id-2";
  qh::apply_relay_preferences(p);
  auto t = ql::relay_config_snapshot();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "https://b.example");
  EXPECT_EQ(t->relay_token, "rt-id-2");
  EXPECT_FALSE(ql::relay_egress_flag().load());
}

// With no endpoint chosen there is no relay config, but the egress flag is still set.
TEST_F(RelaySettings, EgressWithoutTargetIsPublished) {
  auto p = two_endpoints();
  p.relay_egress = true;
  qh::apply_relay_preferences(p);
  EXPECT_FALSE(ql::relay_config_snapshot());
  EXPECT_TRUE(ql::relay_egress_flag().load());
}

// Relay mode forces the relay, and an endpoint together with egress conflict. Startup clears
// egress both in p and in the flag, keeps the config, and writes the cleared value to disk.
// Loading with a system-file path that does not exist reads only the user file.
TEST_F(RelaySettings, StartupClearsAConflictingEgressRoleAndSaves) {
  auto p = two_endpoints();
  p.relay_endpoint_id = "id-1";
  p.relay_egress = true;
  p.relay_mode = true;
  qh::startup_relay_step(p, root_);
  EXPECT_TRUE(ql::relay_forced().load());
  EXPECT_FALSE(p.relay_egress);
  EXPECT_FALSE(ql::relay_egress_flag().load());
  ASSERT_TRUE(ql::relay_config_snapshot());
  auto saved = qs::load_preferences(root_, root_ / "no-system-file");
  EXPECT_FALSE(saved.relay_egress);
  EXPECT_EQ(saved.relay_endpoint_id, "id-1");
}

// The third endpoint's id "beta" matches the second endpoint's label "Beta" when case is ignored.
// "BETA" picks id-2 because the earlier endpoint's label is checked before the later one's id.
// "nobody" is stored as given but yields no target. An empty text clears both the stored id and
// the target. All cases run one after another on the same folder.
TEST_F(RelaySettings, SetEndpointMatchesIdThenLabelIgnoringAsciiCase) {
  auto p = two_endpoints();
  p.remote_endpoints.push_back(endpoint("beta", "Gamma", "https://c.example"));
  ASSERT_TRUE(qs::save_preferences(root_, p));
  struct Case {
    std::string text;
    std::optional<std::string> stored;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"id-1", "id-1", "https://a.example"},
      {"BETA", "id-2", "https://b.example"},   // label of the earlier endpoint wins over a later id
      {"nobody", "nobody", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set_relay(qds::RelayConfigRequest{c.text, std::nullopt});
    auto saved = qs::load_preferences(root_, root_ / "no-system-file");
    EXPECT_EQ(saved.relay_endpoint_id, c.stored) << c.text;
    auto t = ql::relay_config_snapshot();
    EXPECT_EQ(t ? std::optional<std::string>(t->url) : std::nullopt, c.url) << c.text;
  }
}

// Egress is asked for while id-1 resolves to a target, so egress is stored and published as off
// and the endpoint is kept.
TEST_F(RelaySettings, EgressRequestIsClearedWhileATargetResolves) {
  auto p = two_endpoints();
  p.relay_endpoint_id = "id-1";
  ASSERT_TRUE(qs::save_preferences(root_, p));
  set_relay(qds::RelayConfigRequest{std::nullopt, true});
  auto saved = qs::load_preferences(root_, root_ / "no-system-file");
  EXPECT_FALSE(saved.relay_egress);
  EXPECT_EQ(saved.relay_endpoint_id, "id-1");
  EXPECT_FALSE(ql::relay_egress_flag().load());
}

// Read-only mode is turned off before the checks: the target was published but the file never got
// the id.
TEST_F(RelaySettings, ReadOnlyPublishesWithoutSaving) {
  auto p = two_endpoints();
  ASSERT_TRUE(qs::save_preferences(root_, p));
  ql::read_only_mode().store(true);
  set_relay(qds::RelayConfigRequest{"id-1", std::nullopt});
  ql::read_only_mode().store(false);
  EXPECT_TRUE(ql::relay_config_snapshot());
  EXPECT_FALSE(qs::load_preferences(root_, root_ / "no-system-file").relay_endpoint_id);
}

// A relay change whose save failed stays in force and pending; a later
// change of the other field starts from it rather than from the older value
// on disk, so once the disk allows, both are stored. The failure is real: a
// file stands where the configuration folder should be.
TEST_F(RelaySettings, AChangeWaitingToBeSavedSurvivesTheNextRelayChange) {
  // A regular file named "quorvane" sits where the configuration folder must be created, so every
  // save fails.
  const fs::path blocker = root_ / "quorvane";
  std::ofstream(blocker) << "x";
  set_relay(qds::RelayConfigRequest{"nobody", std::nullopt});
  set_relay(qds::RelayConfigRequest{std::nullopt, true});
  // The staged id is still the value in force after the second request, which changed only egress.
  EXPECT_EQ(qh::daemon_preference_store().current(root_).relay_endpoint_id, "nobody");
  EXPECT_TRUE(ql::relay_egress_flag().load());

  // Once the blocker is gone, one retry writes both pending fields.
  fs::remove(blocker);
  EXPECT_TRUE(qh::daemon_preference_store().retry(root_, false));
  auto saved = qs::load_preferences(root_, root_ / "no-system-file");
  EXPECT_EQ(saved.relay_endpoint_id, "nobody");
  EXPECT_TRUE(saved.relay_egress);
}
