/*
 * Provides the API listener's TLS configuration: a certificate chain and key, read from user PEM
 * files or kept as a self-signed pair in the state folder and renewed near expiry, optional client
 * CA roots that make client certificates compulsory, and an OpenSSL context limited to TLS 1.2 and
 * 1.3 with fixed suites and groups. PEM text is split by a local walker and base64 decoder into
 * DER sections, which become OpenSSL objects only when the context is built. prepare_tls runs the
 * steps in order (material, client roots, context, chain and key), logging and returning nullptr
 * at the first failure.
 */
#include "api_http/tls_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "api_http/log_bridge.h"
#include "lib/durable_write.h"
#include "lib/file_io.h"
#include "lib/outbound_ip.h"
#include "lib/paths.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"

namespace quorvane::api_http {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kLabelCertificate = "CERTIFICATE";
// Section labels taken as a private key; the encoding inside is told later from the DER bytes by
// d2i_AutoPrivateKey.
constexpr std::array<std::string_view, 3> kKeyLabels = {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"};

// TLS 1.3 suites, then for TLS 1.2 only ECDHE key exchange with AEAD ciphers, each list in the
// server's order of preference, which SSL_OP_CIPHER_SERVER_PREFERENCE below makes binding.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key exchange groups offered by the server; kCurve is only the curve of the self-signed key.
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kCurve = "P-256";
// Random serial numbers: positive and at most 20 octets.
constexpr int kSerialBits = 127;
// A read-only copy shares the daemon's state folder: it never rewrites the
// daemon's pair.
constexpr std::string_view kKeptInMemoryFormat =
    "API/TLS: read-only copy: self-signed certificate made for this run only, {} left as it is";

constexpr std::string_view kPemNoEnd = "section end marker not found";
constexpr std::string_view kPemBadBase64 = "invalid base64 in PEM section";
constexpr std::string_view kGenerateFailed = "certificate generation failed";
constexpr std::string_view kConfigFailed = "TLS configuration failed";

// ---- PEM ----

int base64_value(char c) {
  // Value of a standard base64 character: 'A' is 0, 'a' 26, '0' 52, '+' 62, '/' 63; -1 for
  // anything else, including '-' and '_' of the URL-safe alphabet.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional padding; white space between characters is
// ignored. Nothing on a malformed text.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  int pads = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads > 0) return std::nullopt;  // data after padding
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Each character adds six bits, and a byte is emitted whenever eight are pending; only the low
    // bits matter, so older ones may fall off the top. For TWE= the values T (19) and W (22) give
    // 12 bits, emitting 77 ('M') with 4 left; E (4) makes 10, emitting 97 ('a') with 2 left; the
    // '=' is only counted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftovers of 2 or 4 bits come from a final partial group and are dropped. Six mean a lone last
  // character, as when 5 characters give 30 bits: 3 bytes and 6 over. Up to two '=' are accepted,
  // and white space after them is still skipped.
  if (pads > 2 || bits >= 6) return std::nullopt;
  return out;
}

// What scan_pem collects: the decoded sections in text order, with their labels.
struct PemScan {
  std::vector<PemBlock> blocks;
  std::optional<std::string> first_error;  // the first malformed section
};

// Walks the PEM sections of `text` in order: "-----BEGIN <label>-----" at a
// line start up to the matching "-----END <label>-----". `visit(label, der)`
// gets each section's bytes, or the text of what is wrong with it, and
// returns false to stop. A section without its end line ends the walk.
template <class Visit>
void walk_pem(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = text.find(kPemBegin, pos);
    // A BEGIN marker counts only at the very start of the text or right after a newline; one
    // inside a line is passed over.
    while (begin != std::string_view::npos && begin != 0 && text[begin - 1] != '\n') {
      begin = text.find(kPemBegin, begin + 1);
    }
    if (begin == std::string_view::npos) return;
    const std::size_t label_at = begin + kPemBegin.size();
    const std::size_t label_end = text.find(kPemDashes, label_at);
    const std::size_t line_end = text.find('\n', label_at);
    // The label must close with dashes on the same line. If not, the section is reported with an
    // empty label and the search resumes just past this BEGIN.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      if (!visit(std::string(), lib::Result<std::string>(lib::make_error(std::string(kPemNoEnd))))) return;
      pos = label_at;
      continue;
    }
    const std::string label(text.substr(label_at, label_end - label_at));
    // The END line must repeat the label, e.g. a CERTIFICATE section closes only at -----END
    // CERTIFICATE-----.
    const std::string end_marker = std::string(kPemEnd) + label + std::string(kPemDashes);
    const std::size_t body_at = label_end + kPemDashes.size();
    const std::size_t end = text.find(end_marker, body_at);
    if (end == std::string_view::npos) {
      // Without an end there is nothing further to pair with, so the walk stops whatever visit
      // returns.
      visit(label, lib::Result<std::string>(lib::make_error(std::string(kPemNoEnd))));
      return;
    }
    // The next search starts after this END, so a section's body is never rescanned as a BEGIN;
    // line breaks in the body are skipped by decode_base64.
    pos = end + end_marker.size();
    auto der = decode_base64(text.substr(body_at, end - body_at));
    lib::Result<std::string> bytes =
        der ? lib::Result<std::string>(std::move(*der)) : lib::Result<std::string>(lib::make_error(std::string(kPemBadBase64)));
    if (!visit(label, std::move(bytes))) return;
  }
}

// Every well-formed section, and the first malformed one's error.
PemScan scan_pem(std::string_view text) {
  PemScan scan;
  // Always continues, so only a missing END stops the scan early.
  walk_pem(text, [&](const std::string& label, lib::Result<std::string> der) {
    if (!der) {
      if (!scan.first_error) scan.first_error = der.error().message;
    } else {
      scan.blocks.push_back(PemBlock{label, std::move(*der)});
    }
    return true;
  });
  return scan;
}

bool is_key_label(std::string_view label) {
  for (const auto k : kKeyLabels) {
    if (label == k) return true;
  }
  return false;
}

std::vector<std::string> certificate_blocks(std::string_view text) {
  std::vector<std::string> out;
  // Malformed sections are dropped here without an error; certificates keep their order in the
  // text.
  for (auto& b : pem_blocks(text)) {
    if (b.label == kLabelCertificate) out.push_back(std::move(b.der));
  }
  return out;
}

// ---- OpenSSL holders ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct NameStackFree {
  void operator()(STACK_OF(X509_NAME) * s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr parse_x509(std::string_view der) {
  // Yields null unless der starts with a valid DER certificate; a failure leaves entries on
  // OpenSSL's error queue, which callers clear or report.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return X509Ptr(x);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Seconds from `now` to the certificate's end of validity (negative once
// expired), or nothing when it cannot be computed.
std::optional<std::int64_t> seconds_left(X509* cert, std::time_t now) {
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> now_asn(ASN1_TIME_set(nullptr, now));
  if (!now_asn) return std::nullopt;
  int days = 0;
  int secs = 0;
  // ASN1_TIME_diff splits the span into days and seconds of the same sign: 2 days and 3600 seconds
  // give 176400.
  if (ASN1_TIME_diff(&days, &secs, now_asn.get(), X509_get0_notAfter(cert)) != 1) return std::nullopt;
  return std::int64_t{days} * 86400 + secs;
}

GENERAL_NAME* dns_name(std::string_view name) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  // On any failure both objects are freed (the free calls accept null); on success g owns s.
  if (!g || !s || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  return g;
}

// An IP entry when `name` reads as an IP address, else a DNS entry.
GENERAL_NAME* host_name(const std::string& name) {
  // a2i_IPADDRESS reads IPv4 or IPv6 text into its bytes; when it does not, its error is cleared
  // so that a later openssl_error_text reports only real failures.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g) {
      ASN1_OCTET_STRING_free(ip);
      return nullptr;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    return g;
  }
  ERR_clear_error();
  return dns_name(name);
}

// Drains OpenSSL's error queue into the message, falling back to kGenerateFailed when the queue is
// empty.
lib::Error generate_error() { return lib::make_error(openssl_error_text(kGenerateFailed)); }

std::string path_text(const fs::path& p) { return p.string(); }

int alpn_callback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  const std::string_view offer(reinterpret_cast<const char*>(in), inlen);
  const auto chosen = alpn_select(offer);
  // With no protocol in common the answer is NOACK: the handshake goes on without ALPN, and
  // serve_tls_connection then serves HTTP/1.1.
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  // Point into the client's own list, which outlives the callback.
  const std::size_t at = static_cast<std::size_t>(chosen->data() - offer.data());
  *out = in + at;
  *outlen = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// ---- PEM ----

std::vector<PemBlock> pem_blocks(std::string_view text) { return scan_pem(text).blocks; }

// Returns the DER of the first key-labelled section, or an empty optional when none is found;
// nothing after that section is read.
lib::Result<std::optional<std::string>> first_private_key(std::string_view text) {
  // Sections are taken in order: a malformed one before the first key ends
  // the scan with its error.
  lib::Result<std::optional<std::string>> found = std::optional<std::string>();
  walk_pem(text, [&](const std::string& label, lib::Result<std::string> der) {
    if (!der) {
      found = der.error();
      return false;
    }
    if (!is_key_label(label)) return true;
    found = std::optional<std::string>(std::move(*der));
    return false;
  });
  return found;
}

// ---- files ----

lib::Status write_probe(const fs::path& path) {
  // An existing file is opened for writing without truncation, which tests the permission and
  // leaves its bytes alone. An absent one is tested by writing and removing an empty probe file in
  // its parent folder.
  std::error_code ec;
  if (fs::exists(path, ec)) {
    lib::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return lib::make_error(lib::os_error_text(errno));
    return lib::Status::Ok();
  }
  const fs::path parent = path.parent_path();
  if (parent.empty()) return lib::make_error(fmt::format("no parent directory for {}", path_text(path)));
  const fs::path probe = parent / kWriteProbeFile;
  if (auto st = lib::write_whole_file(probe, ""); !st) return st;
  // A probe that cannot be removed does not fail the check.
  fs::remove(probe, ec);
  return lib::Status::Ok();
}

// Every CERTIFICATE section of the cert file becomes the chain, the first being the server's own.
// Malformed sections there are skipped, while a malformed section before the key in the key file
// fails the load.
lib::Result<TlsMaterial> load_user_pair(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = lib::read_file_or_error(cert_path);
  if (!cert_text) return lib::make_error(fmt::format("read TLS cert {}: {}", path_text(cert_path), cert_text.error().message));
  auto key_text = lib::read_file_or_error(key_path);
  if (!key_text) return lib::make_error(fmt::format("read TLS key {}: {}", path_text(key_path), key_text.error().message));
  TlsMaterial m;
  m.chain_der = certificate_blocks(*cert_text);
  if (m.chain_der.empty()) return lib::make_error(fmt::format("no PEM CERTIFICATE block in {}", path_text(cert_path)));
  auto key = first_private_key(*key_text);
  if (!key) return lib::make_error(fmt::format("parse TLS key {}: {}", path_text(key_path), key.error().message));
  if (!*key) return lib::make_error(fmt::format("no PEM PRIVATE KEY block in {}", path_text(key_path)));
  m.key_der = std::move(**key);
  return m;
}

SelfSignedEnv default_self_signed_env() {
  SelfSignedEnv env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.probe = [](const fs::path& p) { return write_probe(p); };
  env.outbound_ip = [] { return lib::outbound_ip(); };
  return env;
}

// Makes a P-256 key and a version 3 certificate signed by that key: random serial, validity from
// not_before for kSelfSignedDays days, subject and issuer kSelfSignedName, and alternative names
// for kSelfSignedDnsName and ip_name, signed with SHA-256. Both come back as PEM, the key as
// unencrypted PKCS#8.
lib::Result<GeneratedPair> generate_self_signed(std::string_view ip_name,
                                                std::chrono::system_clock::time_point not_before) {
  // Stale errors are cleared first so that generate_error reports only this call's failures.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen(kCurve));
  X509Ptr cert(X509_new());
  if (!key || !cert) return generate_error();
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return generate_error();

  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // 127 random bits give a value below 2^127, which fits a 16-octet DER integer.
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) {
    return generate_error();
  }

  const std::time_t start = std::chrono::system_clock::to_time_t(not_before);
  // notBefore is not_before itself, and notAfter is kSelfSignedDays days later.
  if (!ASN1_TIME_set(X509_getm_notBefore(x), start) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x), start, kSelfSignedDays, 0)) {
    return generate_error();
  }

  X509_NAME* name = X509_get_subject_name(x);
  const std::string cn(kSelfSignedName);
  // The issuer is the subject's own name, as the certificate signs itself.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    return generate_error();
  }

  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return generate_error();
  // A name the stack accepts is freed with the stack; one it refuses is freed here.
  for (GENERAL_NAME* g : {dns_name(kSelfSignedDnsName), host_name(std::string(ip_name))}) {
    if (!g) return generate_error();
    if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return generate_error();
    }
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return generate_error();
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return generate_error();

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // With no cipher the key is written unencrypted, under the PRIVATE KEY label that
  // first_private_key accepts.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return generate_error();
  }
  return GeneratedPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Reuses the pair in dir while both files exist and the first section of the cert file is a
// certificate with at least kRenewSeconds left; otherwise makes a new pair. Only with persist is
// dir created and the new pair written; without it, an existing valid pair is still read and
// reused.
lib::Result<TlsMaterial> self_signed_pair(const fs::path& dir, const SelfSignedEnv& env, bool persist) {
  if (persist) {
    if (auto st = lib::create_dirs(dir); !st) return st.error();
  }
  const fs::path cert_path = dir / kTlsCertFile;
  const fs::path key_path = dir / kTlsKeyFile;
  const std::time_t now = std::chrono::system_clock::to_time_t(env.now());

  std::error_code ec;
  const bool cert_exists = fs::exists(cert_path, ec);
  const bool key_exists = fs::exists(key_path, ec);
  // A cert file that cannot be read or parsed, or a missing key file, leads to a new pair rather
  // than an error.
  if (cert_exists && key_exists) {
    if (auto text = lib::read_whole_file(cert_path)) {
      const PemScan scan = scan_pem(*text);
      X509Ptr first = scan.blocks.empty() ? nullptr : parse_x509(scan.blocks.front().der);
      ERR_clear_error();
      const auto left = first ? seconds_left(first.get(), now) : std::nullopt;
      if (left && *left >= kRenewSeconds) {
        TlsMaterial m;
        // Only the first CERTIFICATE section is taken; a chain made by generate_self_signed has
        // just one.
        for (const auto& b : scan.blocks) {
          if (b.label == kLabelCertificate) {
            m.chain_der.push_back(b.der);
            break;
          }
        }
        if (m.chain_der.empty()) return lib::make_error("no cert in tls.crt");
        // Once the certificate is accepted, an unreadable or keyless key file is an error, not a
        // reason to regenerate.
        auto key_text = lib::read_file_or_error(key_path);
        if (!key_text) return key_text.error();
        auto key = first_private_key(*key_text);
        if (!key) return key.error();
        if (!*key) return lib::make_error("no key in tls.key");
        m.key_der = std::move(**key);
        return m;
      }
    }
  }

  if (!persist) {
    api_log(LogLevel::Info, fmt::format(kKeptInMemoryFormat, path_text(dir)));
  } else if (!cert_exists) {
    api_log(LogLevel::Info, fmt::format("API/TLS: generating self-signed certificate at {}", path_text(dir)));
  } else {
    api_log(LogLevel::Info, fmt::format("API/TLS: cert within {} days of expiry (or unparseable), regenerating at {}",
                                        kRenewDays, path_text(dir)));
  }
  if (persist) {
    // Both paths are probed before any key is made, so an unwritable folder fails without
    // generating.
    if (auto st = env.probe(cert_path); !st) return st.error();
    if (auto st = env.probe(key_path); !st) return st.error();
  }

  // The IP name is the machine's outbound address at this moment, and validity starts now.
  auto pair = generate_self_signed(env.outbound_ip(), env.now());
  if (!pair) return pair.error();
  if (persist) {
    if (auto st = lib::write_whole_file(cert_path, pair->cert_pem); !st) return st.error();
    // The key is written to a fresh 0600 file that replaces the old one only
    // once complete and on disk.
    if (auto st = lib::write_file_durable(key_path, pair->key_pem); !st) return st.error();
  }

  TlsMaterial m;
  // The material is read back from the PEM just produced, by the same parsers as loaded files.
  m.chain_der = certificate_blocks(pair->cert_pem);
  auto key = first_private_key(pair->key_pem);
  if (m.chain_der.empty() || !key || !*key) return lib::make_error(std::string(kGenerateFailed));
  m.key_der = std::move(**key);
  return m;
}

// ---- server configuration ----

std::optional<std::string_view> alpn_select(std::string_view offer) {
  // offer is in ALPN wire form, each name behind a one-byte length. h2 anywhere in the list wins
  // over http/1.1 whatever the client's order: for 0x08 http/1.1 0x02 h2, the h2 pass finds the
  // name at offset 10. The result points into offer.
  for (const std::string_view want : {kAlpnH2, kAlpnHttp11}) {
    std::size_t i = 0;
    while (i < offer.size()) {
      const std::size_t len = static_cast<unsigned char>(offer[i]);
      // Names before a bad entry still count, and the http/1.1 pass rescans from the start.
      if (len == 0 || i + 1 + len > offer.size()) break;  // malformed list: nothing more is read
      const std::string_view name = offer.substr(i + 1, len);
      if (name == want) return name;
      i += 1 + len;
    }
  }
  return std::nullopt;
}

std::string openssl_error_text(std::string_view fallback) {
  std::string out;
  // Takes every queued error, oldest first, joining them with "; " and cutting each at 255
  // characters; the queue is empty afterwards.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

lib::Result<std::shared_ptr<TlsServerConfig>> new_server_config() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return lib::make_error(openssl_error_text(kConfigFailed));
  // Owned from here on, so the early return below frees the context.
  auto config = std::make_shared<TlsServerConfig>(ctx);
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 && SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
                  SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
  if (!ok) return lib::make_error(openssl_error_text(kConfigFailed));
  // Renegotiation is refused, and the server's suite order wins.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No client certificate is asked for; prepare_tls turns this on when client roots are given.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpn_callback, nullptr);
  return config;
}

namespace {

// The store verifies clients, the names are sent as acceptable issuers, and count is how many
// certificates the store took.
struct ClientRoots {
  std::unique_ptr<X509_STORE, StoreFree> store;
  std::unique_ptr<STACK_OF(X509_NAME), NameStackFree> names;
  std::size_t count = 0;
};

lib::Result<ClientRoots> load_client_roots(const fs::path& path) {
  auto text = lib::read_file_or_error(path);
  if (!text) return text.error();
  ClientRoots roots;
  roots.store.reset(X509_STORE_new());
  roots.names.reset(sk_X509_NAME_new_null());
  if (!roots.store || !roots.names) return lib::make_error(openssl_error_text(kConfigFailed));
  for (const auto& der : certificate_blocks(*text)) {
    X509Ptr cert = parse_x509(der);
    // A section that does not parse, or that the store refuses, is skipped silently; the load
    // fails only when none is taken. The store keeps its own reference, so cert may be freed here.
    if (!cert || X509_STORE_add_cert(roots.store.get(), cert.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    ++roots.count;
    if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert.get()))) {
      // A name the stack refuses is freed here.
      if (sk_X509_NAME_push(roots.names.get(), n) <= 0) X509_NAME_free(n);
    }
  }
  if (roots.count == 0) {
    return lib::make_error(
        fmt::format("no CA cert added from {} (file empty or all certs rejected)", path_text(path)));
  }
  return roots;
}

}  // namespace

// Builds the server context for a listener from its inputs, or logs the reason and returns
// nullptr.
std::shared_ptr<TlsServerConfig> prepare_tls(const TlsSetupInputs& in) {
  lib::Result<TlsMaterial> material = lib::make_error("");
  // The user pair is used only when both paths are given; one alone falls back to the self-signed
  // pair.
  if (in.cert_path && in.key_path) {
    api_log(LogLevel::Info, fmt::format("API/TLS: loading user-supplied cert {} + key {}", path_text(*in.cert_path),
                                        path_text(*in.key_path)));
    material = load_user_pair(*in.cert_path, *in.key_path);
  } else {
    // An empty state_dir means lib::state_dir(); the pair lives in the product's subfolder of it.
    const fs::path root = in.state_dir.empty() ? lib::state_dir() : in.state_dir;
    material = self_signed_pair(root / lib::kProductDirName, in.env, in.persist);
  }
  if (!material) {
    api_log(LogLevel::Error, fmt::format("API/TLS: cert provisioning failed: {}", material.error().message));
    return nullptr;
  }

  std::optional<ClientRoots> roots;
  // Client roots are loaded before the context is built, so a bad CA file fails the setup early.
  if (in.client_ca_path) {
    auto loaded = load_client_roots(*in.client_ca_path);
    if (!loaded) {
      api_log(LogLevel::Error,
              fmt::format("API/TLS: load client CA {}: {}", path_text(*in.client_ca_path), loaded.error().message));
      return nullptr;
    }
    api_log(LogLevel::Info, fmt::format("API/TLS: loaded {} client-CA root(s) from {}", loaded->count,
                                        path_text(*in.client_ca_path)));
    roots = std::move(*loaded);
  }

  auto built = new_server_config();
  if (!built) {
    api_log(LogLevel::Error, fmt::format("API/TLS: failed to build the TLS server configuration: {}",
                                         built.error().message));
    return nullptr;
  }
  std::shared_ptr<TlsServerConfig> config = std::move(*built);
  SSL_CTX* ctx = config->native();

  if (roots) {
    // Every client must present a certificate that chains to one of the
    // roots; their names are offered as the acceptable issuers.
    if (SSL_CTX_set1_verify_cert_store(ctx, roots->store.get()) != 1) {
      api_log(LogLevel::Error,
              fmt::format("API/TLS: client-CA verifier build failed: {}", openssl_error_text(kConfigFailed)));
      return nullptr;
    }
    // The context takes ownership of the name list, hence release(). The store was taken by set1
    // with a reference of the context's own, so the holder still frees its one.
    SSL_CTX_set_client_CA_list(ctx, roots->names.release());
    // A client without a certificate fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  const auto* kp = reinterpret_cast<const unsigned char*>(material->key_der.data());
  // Cleared so that a failure below reports only the key's errors.
  ERR_clear_error();
  // d2i_AutoPrivateKey tells PKCS#8 from the traditional RSA and EC encodings.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(material->key_der.size())));
  if (!key) {
    api_log(LogLevel::Error, fmt::format("API/TLS: private key conversion failed: {}",
                                         openssl_error_text("unrecognised private key encoding")));
    return nullptr;
  }

  bool ok = true;
  // The first certificate becomes the server's own and the rest its chain, in file order; the
  // context keeps its own references, and the loop stops at the first failure.
  for (std::size_t i = 0; ok && i < material->chain_der.size(); ++i) {
    X509Ptr cert = parse_x509(material->chain_der[i]);
    if (!cert) {
      ok = false;
    } else if (i == 0) {
      ok = SSL_CTX_use_certificate(ctx, cert.get()) == 1;
    } else {
      ok = SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
    }
  }
  // The key goes in after the certificate, and SSL_CTX_check_private_key then confirms that the
  // two match.
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    api_log(LogLevel::Error, fmt::format("API/TLS: failed to build the TLS server configuration: {}",
                                         openssl_error_text(kConfigFailed)));
    return nullptr;
  }
  return config;
}

}  // namespace quorvane::api_http
