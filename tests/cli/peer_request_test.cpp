#include <gtest/gtest.h>

#include <string>

#include "cli/peer_request.h"
#include "remote/remote_request.h"
#include "tls_fake.h"

namespace quorvane::cli {
namespace {

using testing::TlsFake;

model::RemoteEndpoint https_peer(const std::string& url, const std::string& pin) {
  model::RemoteEndpoint ep;
  ep.id = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  ep.label = "lab";
  ep.url = url;
  ep.token = "peer-token";
  ep.cert_sha256 = pin;
  return ep;
}

// A pinned peer is reached only when it presents the pinned certificate; an
// unpinned self-signed peer fails the CA check. Nothing is sent on failure.
TEST(PeerRequest, PinnedPeersMustPresentTheirCertificate) {
  TlsFake peer(200, "[]");
  auto ok = peer_request(https_peer(peer.url(), peer.fingerprint()), "GET", "/blackboard").send();
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_NE(peer.requests()[0].find("Bearer peer-token"), std::string::npos);

  for (const std::string& pin : {std::string(64, 'a'), std::string()}) {
    auto refused = peer_request(https_peer(peer.url(), pin), "GET", "/blackboard").send();
    EXPECT_FALSE(refused.ok()) << "pin '" << pin << "'";
  }
  EXPECT_EQ(peer.requests().size(), 1u);
}

// A wrong pin is named as such, with both fingerprints, as `remote test`
// names it; not as the TLS library's complaint about the certificate.
TEST(PeerRequest, AWrongPinIsReportedAsAPinMismatch) {
  TlsFake peer(200, "[]");
  const std::string pin(64, 'a');
  auto refused = peer_request(https_peer(peer.url(), pin), "GET", "/blackboard").send();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, remote::pin_mismatch_message("lab", pin, peer.fingerprint()));
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace quorvane::cli
