/*
 * Connects to an https URL's host directly with OpenSSL and returns the SHA-256 hex of the
 * server's end-entity certificate, whether or not that certificate would verify. The steps run in
 * order: parse_probe_url splits host and port, and the host is checked. A TLS context is then
 * built whose verify callback copies the leaf DER into a shared CaptureSlot and accepts it.
 * connect_tcp opens a socket with read and write timeouts, and the handshake is attempted with its
 * errors ignored. If nothing was captured, a small request nudges the server once before the slot
 * is read. warn_if_pin_changed runs a probe and compares its result with a stored pin.
 */
#include "remote/cert_fingerprint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/sigpipe_guard.h"
#include "lib/sys_error.h"
#include "lib/tcp_no_delay.h"
#include "lib/token_file.h"
#include "remote/remote_request.h"

namespace quorvane::remote {

namespace {

// Each text is a prefix; fail appends the offending URL or the underlying reason.
constexpr std::string_view kExpectedHttps = "expected https:// URL, got ";
constexpr std::string_view kUnterminatedIpv6 = "unterminated IPv6 in ";
constexpr std::string_view kMissingIpv6Port = "missing port after IPv6 literal in ";
constexpr std::string_view kBadPort = "bad port ";
constexpr std::string_view kNoHost = "no host in ";
constexpr std::string_view kInvalidHost = "invalid host ";
constexpr std::string_view kInvalidDnsName = "invalid dns name";
constexpr std::string_view kTlsInit = "TLS client initialisation: ";
constexpr std::string_view kTcpConnect = "tcp connect: ";
constexpr std::string_view kNoAddresses = "could not resolve to any addresses";
constexpr std::string_view kSetReadTimeout = "set read timeout: ";
constexpr std::string_view kSetWriteTimeout = "set write timeout: ";
constexpr std::string_view kNoCertificate = "server presented no certificate";
// These are parse_port's reasons, shown after "bad port {text}: ".
constexpr std::string_view kPortEmpty = "cannot parse integer from empty string";
constexpr std::string_view kPortInvalidDigit = "invalid digit found in string";
constexpr std::string_view kPortTooLarge = "number too large to fit in target type";
constexpr std::string_view kDefaultPort = "443";
// Pushes a handshake that stalled before the certificate; carries nothing.
constexpr std::string_view kNudgeRequest = "GET / HTTP/1.0\r\n\r\n";
// Applies to every blocking read and write on the probe socket, so a silent server ends the
// handshake or the nudge after this many seconds.
constexpr int kSocketTimeoutSecs = 5;
// The signature schemes offered, strongest first.
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

constexpr std::string_view kWarnChanged1 = "\xe2\x9a\xa0 pinned cert fingerprint for ";
constexpr std::string_view kWarnChanged2 = " has changed.\n";
constexpr std::string_view kWarnPinned = "  pinned: ";
constexpr std::string_view kWarnLive = "  live:   ";
constexpr std::string_view kWarnRun1 = "  run `quorvane remote re-pin ";
constexpr std::string_view kWarnRun2 = "` to accept the new cert.\n";

// Plain concatenation with no separator, so each prefix carries its own trailing space or colon.
lib::Error fail(std::string_view prefix, std::string_view detail) {
  return lib::Error(std::string(prefix) + std::string(detail));
}

// Unsigned 16-bit decimal with one optional leading "+".
lib::Result<std::uint16_t> parse_port(std::string_view text) {
  // "+443" gives 443, "" gives the empty-string text and "+" alone gives invalid digit. "70000"
  // gives too large. Scanning continues past an overflow, so "99999x" reports the invalid digit
  // rather than the size.
  std::string_view digits = text;
  if (digits.empty()) return lib::Error(std::string(kPortEmpty));
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return lib::Error(std::string(kPortInvalidDigit));
  std::uint32_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return lib::Error(std::string(kPortInvalidDigit));
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return lib::Error(std::string(kPortTooLarge));
  return static_cast<std::uint16_t>(value);
}

// The 16-byte buffer fits either address family; only the result code matters.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A DNS name usable as a TLS server name: at most 253 bytes, labels of
// 1-63 characters from A-Z a-z 0-9 "-" "_", not starting or ending with
// "-", one optional trailing dot.
bool is_dns_name(std::string_view name) {
  // The trailing dot is dropped before the length check, so "example.com." passes. "a..b" fails on
  // its empty label, and "-a.b" fails on the leading hyphen.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Takes only the oldest queued OpenSSL error, then empties the queue so that leftover entries
// cannot show up in a later message.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The slot the verifier writes and the probe reads.
struct CaptureSlot {
  // Every access to der holds the lock, both in the callback and in the probe.
  std::mutex lock;
  std::optional<std::vector<std::uint8_t>> der;
};

// Records the end-entity certificate and accepts whatever was presented.
int record_and_accept(X509_STORE_CTX* store, void* arg) {
  auto* slot = static_cast<CaptureSlot*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 1;
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; it is freed below whether or
  // not encoding succeeded.
  const int len = i2d_X509(leaf, &der);
  if (len > 0) {
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->der = std::vector<std::uint8_t>(der, der + len);
  }
  OPENSSL_free(der);
  return 1;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Owns one descriptor and closes it on destruction. A moved-from Socket holds -1, and move
// assignment swaps, so the previous descriptor is closed when the source is destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Tries each resolved address in order and returns the first socket that connects. When all fail,
// the error of the last attempt is reported, or kNoAddresses if the list was empty.
lib::Result<Socket> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps an IP literal from triggering a name lookup.
  hints.ai_flags = is_ip_address(host) ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM is the one getaddrinfo result whose reason is in errno.
    const std::string why = rc == EAI_SYSTEM ? lib::os_error_text(errno) : std::string(gai_strerror(rc));
    return fail(kTcpConnect, why);
  }
  std::unique_ptr<addrinfo, AddrDeleter> list(found);
  std::optional<std::string> last_error;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into processes this one starts.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) {
      last_error = lib::os_error_text(errno);
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      // The handshake's flights go out as they are written.
      (void)lib::set_tcp_no_delay(s.get());
      return s;
    }
    last_error = lib::os_error_text(errno);
  }
  return fail(kTcpConnect, last_error ? *last_error : std::string(kNoAddresses));
}

// The option chooses the direction (SO_RCVTIMEO or SO_SNDTIMEO); the limit is always
// kSocketTimeoutSecs.
lib::Status set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = kSocketTimeoutSecs;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return lib::Error(lib::os_error_text(errno));
  return lib::Status::Ok();
}

}  // namespace

// Hashes the DER bytes exactly as given, so the same certificate always gives the same hex text.
std::string der_fingerprint(std::span<const std::uint8_t> der) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return lib::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

lib::Result<ProbeTarget> parse_probe_url(std::string_view url) {
  if (url.size() < kHttpsPrefix.size() || !url.starts_with(kHttpsPrefix)) return fail(kExpectedHttps, url);
  std::string_view rest = url.substr(kHttpsPrefix.size());
  // The authority ends at the first "/", "?" or "#"; the path and query are never used.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(kUnterminatedIpv6, url);
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return fail(kMissingIpv6Port, url);
    host = authority.substr(1, close - 1);
    port_text = authority.substr(close + 2);
  } else {
    // Splitting at the last colon keeps everything before it as the host.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
      port_text = kDefaultPort;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  auto port = parse_port(port_text);
  if (!port) return lib::Error(std::string(kBadPort) + std::string(port_text) + ": " + port.error().message);
  if (host.empty()) return fail(kNoHost, url);
  return ProbeTarget{std::string(host), *port};
}

lib::Result<std::string> capture_cert_fingerprint(std::string_view url) {
  auto target = parse_probe_url(url);
  if (!target) return target.error();
  const bool ip = is_ip_address(target->host);
  // IP literals skip the DNS-name check, and below they also skip SNI.
  if (!ip && !is_dns_name(target->host)) {
    return lib::Error(std::string(kInvalidHost) + target->host + ": " + std::string(kInvalidDnsName));
  }

  // Declared before ctx, so the context, whose callback holds the raw slot pointer, is destroyed
  // first.
  auto slot = std::make_shared<CaptureSlot>();
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(kTlsInit, openssl_error());
  // Only TLS 1.2 and 1.3 are offered.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_set1_sigalgs_list(ctx.get(), kSignatureSchemes) != 1) return fail(kTlsInit, openssl_error());
  // The custom callback set next replaces chain verification entirely. SSL_VERIFY_PEER makes
  // OpenSSL run it on the server's certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), record_and_accept, slot.get());
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return fail(kTlsInit, openssl_error());
  // SNI goes only with a DNS name, so a server that hosts several names presents the certificate
  // for this one.
  if (!ip && SSL_set_tlsext_host_name(ssl.get(), target->host.c_str()) != 1) return fail(kTlsInit, openssl_error());

  auto sock = connect_tcp(target->host, target->port);
  if (!sock) return sock.error();
  // Both timeouts are in place before any TLS byte moves, so no step below can block indefinitely.
  if (auto st = set_timeout(sock->get(), SO_RCVTIMEO); !st) return fail(kSetReadTimeout, st.error().message);
  if (auto st = set_timeout(sock->get(), SO_SNDTIMEO); !st) return fail(kSetWriteTimeout, st.error().message);

  SSL_set_fd(ssl.get(), sock->get());
  // A server that accepts and closes at once makes the writes below fail
  // with EPIPE; that must never end a client command by the signal.
  const lib::SigpipeGuard no_sigpipe;
  // Handshake errors are ignored: a server that breaks off after sending
  // its certificate still yields the fingerprint.
  (void)SSL_connect(ssl.get());
  // The callback may already have run during SSL_connect; only an empty slot triggers the nudge.
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    empty = !slot->der.has_value();
  }
  // One write and a one-byte read drive a handshake that stalled before the certificate; their
  // results are ignored like the handshake's.
  if (empty) {
    (void)SSL_write(ssl.get(), kNudgeRequest.data(), static_cast<int>(kNudgeRequest.size()));
    char byte = 0;
    (void)SSL_read(ssl.get(), &byte, 1);
  }
  // Discards errors queued by the calls whose results were ignored, so they cannot surface in a
  // later openssl_error on this thread.
  ERR_clear_error();
  std::vector<std::uint8_t> der;
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    if (!slot->der) return lib::Error(std::string(kNoCertificate));
    // Copied under the lock; the hash runs after the lock is released.
    der = *slot->der;
  }
  return der_fingerprint(der);
}

// Silent unless the URL is https, a pin is stored, the probe succeeds and pin_matches rejects the
// live value. The whole multi-line warning goes out in a single write_err call, naming the label,
// both fingerprints and the re-pin command.
void warn_if_pin_changed(const model::RemoteEndpoint& ep, const std::function<void(std::string_view)>& write_err,
                         const FingerprintProbe& probe) {
  if (!is_https_url(ep.url) || ep.cert_sha256.empty()) return;
  auto live = probe(ep.url);
  if (!live) return;
  if (pin_matches(*live, ep.cert_sha256)) return;
  std::string text(kWarnChanged1);
  text += ep.label;
  text += kWarnChanged2;
  text += kWarnPinned;
  text += ep.cert_sha256;
  text += '\n';
  text += kWarnLive;
  text += *live;
  text += '\n';
  text += kWarnRun1;
  text += ep.label;
  text += kWarnRun2;
  write_err(text);
}

}  // namespace quorvane::remote
