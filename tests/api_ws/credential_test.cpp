// The lane a session's work waits in is its credential's own.
#include "api_ws/credential.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::api_ws {
namespace {

TEST(WsLaneName, OneLanePerCredential) {
  const WsCredential creds[] = {
      {WsCredentialKind::Master, "master-token"},
      {WsCredentialKind::ShareReadWrite, "rw-a"},
      {WsCredentialKind::ShareReadOnly, "ro-a"},
      {WsCredentialKind::ShareReadOnly, "ro-b"},
      // A share token that happens to read like another kind's lane.
      {WsCredentialKind::ShareReadWrite, "ro-a"},
  };
  std::set<std::string> lanes;
  for (const WsCredential& c : creds) lanes.insert(ws_lane_name(c));
  EXPECT_EQ(lanes.size(), std::size(creds));
  // The same credential, in another session, waits in the same lane; the
  // master token's lane does not depend on which master token it was.
  EXPECT_EQ(ws_lane_name({WsCredentialKind::ShareReadOnly, "ro-b"}), ws_lane_name(creds[3]));
  EXPECT_EQ(ws_lane_name({WsCredentialKind::Master, "another"}), ws_lane_name(creds[0]));
}

}  // namespace
}  // namespace quorvane::api_ws
