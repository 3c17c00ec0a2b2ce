// `relay push-credentials` against a loopback HTTPS fake with a self-signed
// certificate: sent only to a pinned certificate that matches, refused on
// plain http to another host, and the credentials never printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/relay_push.h"
#include "fake_daemon.h"
#include "tls_fake.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;
using testing::TlsFake;

constexpr const char* kCredentials = R"({"claudeAiOauth":{"accessToken":"sk-secret"}})";

class PushCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-push-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root_ / "config").c_str());
    home_ = std::make_unique<ScopedEnv>("HOME", (root_ / "home").c_str());
    fs::create_directories(root_ / "home" / ".claude");
    std::ofstream(root_ / "home" / ".claude" / ".credentials.json") << kCredentials;
  }
  void TearDown() override { fs::remove_all(root_); }

  void endpoint(const std::string& url, const std::string& pin, const std::string& relay_token = "rt-1") {
    fs::create_directories(root_ / "config" / "quorvane");
    std::ofstream(root_ / "config" / "quorvane" / "preferences.json")
        << R"({"relay_endpoint_id":"e1","remote_endpoints":[{"id":"e1","label":"box","url":")" << url
        << R"(","token":"","relay_token":")" << relay_token << R"(","cert_sha256":")" << pin << R"("}]})";
  }

  testing::Captured push() {
    FakeDaemon local([](const FakeRequest&) { return FakeReply{200, "{}"}; });
    testing::ApiEnv env(local.url(), "tok");
    return capture([] { return cmd_relay("push-credentials", std::nullopt); });
  }

  fs::path root_;
  std::unique_ptr<ScopedEnv> config_, home_;
};

TEST_F(PushCredentials, PinnedCertificateReceivesTheLogin) {
  TlsFake proxy(200, R"({"account":"me@example.com"})");
  // Upper case with colons names the same fingerprint.
  std::string pin;
  for (std::size_t i = 0; i < proxy.fingerprint().size(); i += 2) {
    if (!pin.empty()) pin += ':';
    pin += proxy.fingerprint().substr(i, 2);
  }
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  endpoint(proxy.url() + "//", pin);
  auto got = push();
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "\u2713 " + proxy.url() + " now holds the Claude login for me@example.com\n");
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string raw = proxy.requests()[0];
  EXPECT_EQ(raw.rfind("POST /me/credentials HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Authorization: Bearer rt-1\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - std::string(kCredentials).size()), kCredentials);
  EXPECT_EQ(got.err.find("sk-secret"), std::string::npos);
}

TEST_F(PushCredentials, OtherCertificatesNeverSeeARequest) {
  TlsFake proxy(200, "{}");
  for (const std::string& pin : {std::string(64, 'a'), std::string()}) {
    endpoint(proxy.url(), pin);
    auto got = push();
    EXPECT_EQ(got.code, 1) << pin;
    EXPECT_EQ(got.err.rfind("relay push-credentials: POST " + proxy.url() + "/me/credentials: ", 0), 0u) << got.err;
    EXPECT_EQ(got.err.find("sk-secret"), std::string::npos);
    EXPECT_EQ(got.err.find("rt-1"), std::string::npos);
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(PushCredentials, RepliesAndPrerequisites) {
  // A status below 400 that is no success is a refusal with the proxy's detail.
  TlsFake refused(302, R"({"error":"moved"})");
  endpoint(refused.url(), refused.fingerprint());
  auto got = push();
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "relay push-credentials: " + refused.url() + " refused (302): moved\n");

  TlsFake unauthorized(401, "{}");
  endpoint(unauthorized.url(), unauthorized.fingerprint());
  got = push();
  EXPECT_EQ(got.err, "relay push-credentials: POST " + unauthorized.url() + "/me/credentials: http status: 401\n");

  // The proxy's words are shown with their control characters escaped.
  TlsFake hostile(302, R"({"error":"mo\u001b[2Jved"})");
  endpoint(hostile.url(), hostile.fingerprint());
  got = push();
  EXPECT_EQ(got.err, "relay push-credentials: " + hostile.url() + " refused (302): mo\\u{1b}[2Jved\n");
  TlsFake hostile_account(200, R"({"account":"me\u0007@x"})");
  endpoint(hostile_account.url(), hostile_account.fingerprint());
  got = push();
  EXPECT_EQ(got.out, "\u2713 " + hostile_account.url() + " now holds the Claude login for me\\u{7}@x\n");

  TlsFake anonymous(200, R"({"account":""})");
  endpoint(anonymous.url(), anonymous.fingerprint());
  got = push();
  EXPECT_EQ(got.out, "\u2713 " + anonymous.url() + " accepted the Claude login\n");

  endpoint("http://relay.example.com:8443", "");
  got = push();
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "relay push-credentials: http://relay.example.com:8443: credentials go over https only "
                     "(plain http only to this host)\n");

  endpoint(anonymous.url(), "", "");
  got = push();
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "relay push-credentials: that endpoint has no relay token (`remote add --relay-token`)\n");

  fs::remove(root_ / "config" / "quorvane" / "preferences.json");
  got = push();
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "relay push-credentials: no relay target \u2014 set one with `relay via <endpoint>`\n");
}

TEST(CredentialsUrl, HttpsOrLoopbackOnly) {
  for (const char* ok : {"https://x.example", "HTTPS://x", "http://127.0.0.1:9", "http://localhost/p",
                         "http://[::1]:80", "http://127.1.2.3"}) {
    EXPECT_TRUE(credentials_url_allowed(ok)) << ok;
  }
  for (const char* bad : {"http://10.0.0.1", "http://127.0.0.1.evil.com", "http://localhost.evil",
                          "http://user@127.0.0.1", "ftp://127.0.0.1", "127.0.0.1:80", "http://[::2]"}) {
    EXPECT_FALSE(credentials_url_allowed(bad)) << bad;
  }
}

TEST(CredentialsUrl, JsonStringMember) {
  EXPECT_EQ(json_string_member(R"({"a":"x"})", "a"), std::optional<std::string>("x"));
  for (const char* text : {R"({"a":1})", "[]", "nope", "{}"}) EXPECT_EQ(json_string_member(text, "a"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::cli
