#include "daemon_state/credential_watchers.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvane::daemon_state {
namespace {

// Every watch kept hears each revocation; a dropped one no longer does and
// leaves the list, also when it outlives the list.
TEST(CredentialWatchers, KeptWatchesHearEachRevocation) {
  int a = 0;
  int b = 0;
  std::unique_ptr<CredentialWatchers::Watch> late;
  {
    CredentialWatchers watchers;
    auto wa = watchers.watch([&a] { ++a; });
    auto wb = watchers.watch([&b] { ++b; });
    watchers.tell();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    wb.reset();
    EXPECT_EQ(watchers.size(), 1u);
    watchers.tell();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    late = std::move(wa);
  }
  late.reset();
}

}  // namespace
}  // namespace quorvane::daemon_state
