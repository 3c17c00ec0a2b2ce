// TLS set-up of the API: the certificate pair the TLS listener presents (a
// user-supplied pair or a self-signed one kept in the state directory), the
// optional client-certificate roots and the server configuration with its
// ALPN list. Plain OpenSSL; no Asio here.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quorvane::api_http {

inline constexpr std::string_view kTlsCertFile = "tls.crt";
inline constexpr std::string_view kTlsKeyFile = "tls.key";
inline constexpr std::string_view kWriteProbeFile = ".write-probe";
inline constexpr std::string_view kSelfSignedName = "quorvane";
inline constexpr std::string_view kSelfSignedDnsName = "localhost";
inline constexpr int kSelfSignedDays = 365;
// A stored self-signed certificate is replaced at start when fewer than
// this many days of validity remain.
inline constexpr int kRenewDays = 30;
inline constexpr std::int64_t kRenewSeconds = std::int64_t{kRenewDays} * 86400;

inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";

// A certificate chain (DER, leaf first) and one private key (DER: PKCS #8,
// PKCS #1 or SEC1).
struct TlsMaterial {
  std::vector<std::string> chain_der;
  std::string key_der;
};

// One PEM section: its label ("CERTIFICATE", "PRIVATE KEY", ...) and its
// decoded bytes.
struct PemBlock {
  std::string label;
  std::string der;
};

// The well-formed PEM sections of `text`, in order; malformed sections are
// skipped.
std::vector<PemBlock> pem_blocks(std::string_view text);

// The first private key section (PKCS #1 "RSA PRIVATE KEY", PKCS #8
// "PRIVATE KEY", SEC1 "EC PRIVATE KEY") of `text`. A malformed section
// before it is an error; none found gives nothing.
lib::Result<std::optional<std::string>> first_private_key(std::string_view text);

// Checks that `path` can be written without changing it: an existing file
// is opened for writing (no create, no truncate); for a missing one an
// empty ".write-probe" is written beside it and removed.
lib::Status write_probe(const std::filesystem::path& path);

// The user's pair: every "CERTIFICATE" section of the certificate file in
// file order, the first private key section of the key file.
lib::Result<TlsMaterial> load_user_pair(const std::filesystem::path& cert_path,
                                        const std::filesystem::path& key_path);

// What the self-signed provisioning reaches outside itself (tests replace
// them).
struct SelfSignedEnv {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<lib::Status(const std::filesystem::path&)> probe;  // write_probe
  std::function<std::string()> outbound_ip;
};
SelfSignedEnv default_self_signed_env();

// The self-signed pair in `dir` (<state>/quorvane, created when missing):
// reused while at least 30 days of validity remain, else generated anew
// (tls.crt created or truncated, tls.key written durably with mode 0600).
// Logs the generation lines. With `persist` false (a read-only copy beside
// the daemon that owns these files) a pair that has to be made anew is kept
// in memory only and nothing in `dir` is created or changed.
lib::Result<TlsMaterial> self_signed_pair(const std::filesystem::path& dir, const SelfSignedEnv& env,
                                          bool persist = true);

// A new self-signed certificate (PEM) and its key (PKCS #8 PEM): ECDSA
// P-256, subject and issuer CN "quorvane", names localhost and `ip_name`,
// valid from `not_before` for 365 days.
struct GeneratedPair {
  std::string cert_pem;
  std::string key_pem;
};
lib::Result<GeneratedPair> generate_self_signed(std::string_view ip_name, std::chrono::system_clock::time_point not_before);

// The ALPN choice for a client's offer (wire form: length-prefixed names):
// "h2", else "http/1.1", else none.
std::optional<std::string_view> alpn_select(std::string_view client_offer);

// The server configuration shared by every TLS connection of the listener.
// Immutable once built.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

// The one server context builder: TLS 1.2 and 1.3, the program's suites and
// groups, the ALPN choice above, no client authentication yet. Also used by
// the start-up crypto check.
lib::Result<std::shared_ptr<TlsServerConfig>> new_server_config();

// The OpenSSL error queue as text (emptied), or `fallback` when it is empty.
std::string openssl_error_text(std::string_view fallback);

struct TlsSetupInputs {
  // Both set: the user's pair; else the self-signed pair.
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::filesystem::path> key_path;
  std::optional<std::filesystem::path> client_ca_path;
  // <state>; the self-signed pair lives in <state>/quorvane.
  std::filesystem::path state_dir;
  SelfSignedEnv env = default_self_signed_env();
  // False for a read-only copy: the self-signed pair on disk is used when it
  // serves, never written.
  bool persist = true;
};

// The whole set-up, each failure logged with its own line: the
// configuration to hand to the TLS listener, or nothing (no TLS listener).
std::shared_ptr<TlsServerConfig> prepare_tls(const TlsSetupInputs& inputs);

}  // namespace quorvane::api_http
