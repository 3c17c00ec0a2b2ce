// TLS set-up: user pairs, the self-signed pair and its renewal, client
// roots and the ALPN choice. Fixtures are made with the OpenSSL API.
#include "api_http/tls_setup.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_http/log_bridge.h"

namespace quorvane::api_http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string bio_string(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

EVP_PKEY* ec_key() { return EVP_EC_gen("P-256"); }
EVP_PKEY* rsa_key() { return EVP_RSA_gen(2048); }

// A certificate for `cn` with `key`'s public half, signed by `signer`
// (itself when null) under the issuer name `issuer_cn`.
X509* make_cert(const std::string& cn, EVP_PKEY* key, const std::string& issuer_cn, EVP_PKEY* signer, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(cn) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 100);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer_cn.c_str()), -1, -1, 0);
  X509_set_pubkey(x, key);
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, signer ? signer : key, EVP_sha256());
  return x;
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bio_string(b);
}

std::string pkcs8_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_string(b);
}

// "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC1).
std::string traditional_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_string(b);
}

std::string cn_of_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return buf;
}

class TlsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_api_log_sink([this](LogLevel, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    set_api_log_sink({});
    fs::remove_all(dir_);
  }

  bool logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }

  SelfSignedEnv env_at(Clock::time_point now) {
    SelfSignedEnv env = default_self_signed_env();
    env.now = [now] { return now; };
    env.outbound_ip = [] { return std::string("192.0.2.7"); };
    return env;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(TlsSetup, UserPairsInTheirForms) {
  EVP_PKEY* root_key = ec_key();
  EVP_PKEY* mid_key = ec_key();
  EVP_PKEY* leaf_key = ec_key();
  EVP_PKEY* rsa = rsa_key();
  X509* root = make_cert("root", root_key, "root", nullptr, true);
  X509* mid = make_cert("mid", mid_key, "root", root_key, true);
  X509* leaf = make_cert("leaf", leaf_key, "mid", mid_key, false);
  X509* rsa_leaf = make_cert("rsa", rsa, "rsa", nullptr, false);

  struct Case {
    std::string name;
    std::string cert_text;
    std::string key_text;
    std::vector<std::string> chain_cns;
  };
  const std::vector<Case> cases = {
      {"three certificates in file order", "junk before\n" + cert_pem(leaf) + cert_pem(mid) + cert_pem(root),
       pkcs8_pem(leaf_key), {"leaf", "mid", "root"}},
      {"SEC1 key after a certificate block", cert_pem(leaf), cert_pem(leaf) + traditional_pem(leaf_key), {"leaf"}},
      {"PKCS#1 RSA key", cert_pem(rsa_leaf), traditional_pem(rsa), {"rsa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cert = dir_ / "user.crt";
    const fs::path key = dir_ / "user.key";
    write_all(cert, c.cert_text);
    write_all(key, c.key_text);
    auto m = load_user_pair(cert, key);
    ASSERT_TRUE(m) << m.error().message;
    std::vector<std::string> cns;
    for (const auto& der : m->chain_der) cns.push_back(cn_of_der(der));
    EXPECT_EQ(cns, c.chain_cns);
    TlsSetupInputs in;
    in.cert_path = cert;
    in.key_path = key;
    EXPECT_NE(prepare_tls(in), nullptr);
    EXPECT_TRUE(logged("API/TLS: loading user-supplied cert " + cert.string() + " + key " + key.string()));
  }
  for (X509* x : {root, mid, leaf, rsa_leaf}) X509_free(x);
  for (EVP_PKEY* k : {root_key, mid_key, leaf_key, rsa}) EVP_PKEY_free(k);
}

TEST_F(TlsSetup, UserPairErrors) {
  EVP_PKEY* k = ec_key();
  X509* x = make_cert("leaf", k, "leaf", nullptr, false);
  const fs::path cert = dir_ / "c.pem";
  const fs::path key = dir_ / "k.pem";
  const fs::path missing = dir_ / "missing.pem";
  struct Case {
    std::string cert_text, key_text;
    bool cert_missing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {cert_pem(x), pkcs8_pem(k), true, "read TLS cert " + missing.string() + ": No such file or directory"},
      {pkcs8_pem(k), pkcs8_pem(k), false, "no PEM CERTIFICATE block in " + cert.string()},
      {cert_pem(x), cert_pem(x), false, "no PEM PRIVATE KEY block in " + key.string()},
      {cert_pem(x), "-----BEGIN CERTIFICATE-----\nAAAA\n" + pkcs8_pem(k), false, "parse TLS key " + key.string() + ": "},
  };
  for (const auto& c : cases) {
    write_all(cert, c.cert_text);
    write_all(key, c.key_text);
    auto m = load_user_pair(c.cert_missing ? missing : cert, key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message.substr(0, c.error.size()), c.error);
  }
  // The provisioning failure is logged and no configuration comes back.
  TlsSetupInputs in;
  in.cert_path = cert;
  in.key_path = missing;
  EXPECT_EQ(prepare_tls(in), nullptr);
  EXPECT_TRUE(logged("API/TLS: cert provisioning failed: read TLS key " + missing.string() +
                     ": No such file or directory"));
  X509_free(x);
  EVP_PKEY_free(k);
}

TEST_F(TlsSetup, SelfSignedPairIsMadeOnceAndReused) {
  const fs::path qdir = dir_ / "quorvane";
  const auto now = Clock::now();
  auto first = self_signed_pair(qdir, env_at(now));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(logged("API/TLS: generating self-signed certificate at " + qdir.string()));
  struct stat st{};
  ASSERT_EQ(::stat((qdir / "tls.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_all(qdir / "tls.key").starts_with("-----BEGIN PRIVATE KEY-----"));
  ASSERT_EQ(first->chain_der.size(), 1u);
  EXPECT_EQ(cn_of_der(first->chain_der[0]), "quorvane");

  lines_.clear();
  auto again = self_signed_pair(qdir, env_at(now + 24h));
  ASSERT_TRUE(again);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(again->chain_der, first->chain_der);
  EXPECT_EQ(again->key_der, first->key_der);

  // The stored profile: names, lifetime, no CA flag or key usages.
  const auto* p = reinterpret_cast<const unsigned char*>(first->chain_der[0].data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(first->chain_der[0].size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "192.0.2.7", 0), 1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_key_usage, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), -1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  X509_free(x);
}

TEST_F(TlsSetup, RenewalAtThirtyDaysLeft) {
  const fs::path qdir = dir_ / "quorvane";
  const auto made = Clock::from_time_t(Clock::to_time_t(Clock::now()));
  ASSERT_TRUE(self_signed_pair(qdir, env_at(made)));
  const std::string original = read_all(qdir / "tls.crt");
  const auto end = made + std::chrono::hours(24 * 365);
  struct Case {
    std::string name;
    Clock::duration left;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"31 days", std::chrono::hours(24 * 31), true},
      {"exactly 30 days", std::chrono::hours(24 * 30), true},
      {"a second less", std::chrono::hours(24 * 30) - 1s, false},
      {"29 days", std::chrono::hours(24 * 29), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(qdir / "tls.crt", original);
    lines_.clear();
    ASSERT_TRUE(self_signed_pair(qdir, env_at(end - c.left)));
    EXPECT_EQ(read_all(qdir / "tls.crt") == original, c.reused);
    EXPECT_EQ(logged("API/TLS: cert within 30 days of expiry (or unparseable), regenerating at " + qdir.string()),
              !c.reused);
  }
}

// A read-only copy beside the daemon uses the daemon's pair while it serves
// and otherwise makes one for its own run, changing nothing on disk.
TEST_F(TlsSetup, AReadOnlyCopyNeverWritesThePair) {
  const fs::path qdir = dir_ / "quorvane";
  const auto made = Clock::from_time_t(Clock::to_time_t(Clock::now()));
  ASSERT_TRUE(self_signed_pair(qdir, env_at(made)));
  const std::string cert = read_all(qdir / "tls.crt");
  const std::string key = read_all(qdir / "tls.key");

  auto fresh = self_signed_pair(qdir, env_at(made), false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->chain_der.empty());

  const auto near_end = made + std::chrono::hours(24 * 360);
  auto renewed = self_signed_pair(qdir, env_at(near_end), false);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(renewed->chain_der.empty());
  EXPECT_FALSE(renewed->key_der.empty());
  EXPECT_EQ(read_all(qdir / "tls.crt"), cert);
  EXPECT_EQ(read_all(qdir / "tls.key"), key);

  const fs::path none = dir_ / "elsewhere";
  ASSERT_TRUE(self_signed_pair(none, env_at(made), false));
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(TlsSetup, FailedProbeWritesNothing) {
  const fs::path qdir = dir_ / "quorvane";
  fs::create_directories(qdir);
  write_all(qdir / "tls.crt", "not a certificate");
  write_all(qdir / "tls.key", "old key");
  SelfSignedEnv env = env_at(Clock::now());
  env.probe = [](const fs::path&) -> lib::Status { return lib::make_error("Permission denied (os error 13)"); };
  auto r = self_signed_pair(qdir, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
  EXPECT_EQ(read_all(qdir / "tls.crt"), "not a certificate");
  EXPECT_EQ(read_all(qdir / "tls.key"), "old key");

  TlsSetupInputs in;
  in.state_dir = dir_;
  in.env = env;
  EXPECT_EQ(prepare_tls(in), nullptr);
  EXPECT_TRUE(logged("API/TLS: cert provisioning failed: Permission denied (os error 13)"));
}

TEST_F(TlsSetup, KeyLinkIsReplacedNotFollowed) {
  const fs::path qdir = dir_ / "quorvane";
  fs::create_directories(qdir);
  const fs::path target = dir_ / "elsewhere";
  write_all(target, "precious");
  fs::create_symlink(target, qdir / "tls.key");
  ASSERT_TRUE(self_signed_pair(qdir, env_at(Clock::now())));
  EXPECT_EQ(read_all(target), "precious");
  EXPECT_FALSE(fs::is_symlink(qdir / "tls.key"));
}

TEST_F(TlsSetup, WriteProbe) {
  const fs::path existing = dir_ / "existing";
  write_all(existing, "content");
  EXPECT_TRUE(write_probe(existing));
  EXPECT_EQ(read_all(existing), "content");
  EXPECT_TRUE(write_probe(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / ".write-probe"));
  auto none = write_probe("tls.crt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no parent directory for tls.crt");
  EXPECT_FALSE(write_probe(dir_ / "no-such-dir" / "tls.crt"));
}

TEST_F(TlsSetup, ClientRoots) {
  EVP_PKEY* k = ec_key();
  X509* ca = make_cert("ca", k, "ca", nullptr, true);
  const fs::path only_key = dir_ / "only-key.pem";
  const fs::path with_ca = dir_ / "ca.pem";
  write_all(only_key, pkcs8_pem(k));
  write_all(with_ca, pkcs8_pem(k) + cert_pem(ca));

  TlsSetupInputs in;
  in.state_dir = dir_;
  in.env = env_at(Clock::now());
  in.client_ca_path = only_key;
  EXPECT_EQ(prepare_tls(in), nullptr);
  EXPECT_TRUE(logged("API/TLS: load client CA " + only_key.string() + ": no CA cert added from " + only_key.string() +
                     " (file empty or all certs rejected)"));

  in.client_ca_path = with_ca;
  auto config = prepare_tls(in);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(logged("API/TLS: loaded 1 client-CA root(s) from " + with_ca.string()));
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->native()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  X509_free(ca);
  EVP_PKEY_free(k);
}

TEST(AlpnSelect, PrefersH2ThenHttp11) {
  auto wire = [](std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
      out.push_back(static_cast<char>(n.size()));
      out.append(n);
    }
    return out;
  };
  struct Case {
    std::string offer;
    std::optional<std::string_view> chosen;
  };
  const std::vector<Case> cases = {
      {wire({"h2", "http/1.1"}), "h2"},
      {wire({"http/1.1", "h2"}), "h2"},
      {wire({"http/1.1"}), "http/1.1"},
      {wire({"foo"}), std::nullopt},
      {wire({"h2c", "spdy/3"}), std::nullopt},
      {"", std::nullopt},
      {std::string("\x09http/1.1\x05h2", 12), std::nullopt},  // a length past the end: nothing is read
  };
  for (const auto& c : cases) {
    const auto got = alpn_select(c.offer);
    EXPECT_EQ(got.has_value(), c.chosen.has_value());
    if (got && c.chosen) {
      EXPECT_EQ(*got, *c.chosen);
    }
  }
}

}  // namespace
}  // namespace quorvane::api_http
