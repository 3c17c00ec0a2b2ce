#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "remote/peer_request.h"
#include "remote/remote_request.h"
#include "tls_fake.h"

namespace quorvane::remote {
namespace {

using cli::testing::TlsFake;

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

// Pin texts as users write them: with colons between the bytes, spaces or
// TABs, upper-case digits. Every one of them stands for the same certificate
// on both roads to a peer (the fleet exchanges and the remote profile), so no
// stored pin stops working on either.
TEST(PeerRequest, EveryWrittenFormOfAPinMatchesOnBothRoads) {
  TlsFake peer(200, "[]");
  const std::string hex = peer.fingerprint();
  std::string colons;
  std::string upper_spaced;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) {
      colons += ':';
      upper_spaced += (i % 4 == 0) ? '\t' : ' ';
    }
    colons += hex.substr(i, 2);
    for (const char c : hex.substr(i, 2)) upper_spaced += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const std::string& pin : {hex, colons, upper_spaced}) {
    const model::RemoteEndpoint ep = https_peer(peer.url(), pin);
    auto fleet_road = peer_request(ep, "GET", "/blackboard").send();
    EXPECT_TRUE(fleet_road.ok()) << "pin '" << pin << "': " << fleet_road.error().message;
    RemoteRequest get;
    get.path = "/blackboard";
    auto profile_road = send_pinned(ep, get);
    EXPECT_TRUE(profile_road.ok()) << "pin '" << pin << "': " << profile_road.error().message;
  }
}

}  // namespace
}  // namespace quorvane::remote
