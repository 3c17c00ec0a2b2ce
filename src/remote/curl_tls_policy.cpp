/*
 * Applies the request TLS policy to a libcurl handle. Pinned https URLs get an OpenSSL verify
 * callback, installed through libcurl's SSL_CTX hook, that compares the leaf certificate's
 * fingerprint with the pin and records the live one on a mismatch. Everything else keeps libcurl's
 * peer and host-name checks.
 */
#include "remote/curl_tls_policy.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "remote/cert_fingerprint.h"
#include "remote/remote_request.h"

namespace quorvane::remote {
namespace {

// Replaces the chain check of a pinned connection: the end-entity
// certificate must be the pinned one, nothing else is examined.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // Passing a null pointer makes i2d_X509 allocate the DER buffer. A missing leaf or a failed
  // encoding fails the handshake without setting mismatch, so the caller sees libcurl's own error
  // rather than the pin message.
  const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string live = der_fingerprint({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  if (pin_matches(live, check->pin)) return 1;
  // The live fingerprint is kept so the caller can report it next to the pin.
  check->live = live;
  check->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode install_pin(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_pinned, arg);
  return CURLE_OK;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_tls_policy(CURL* c, std::string_view url, std::string_view cert_sha256, PinCheck& check) {
  check.pin = std::string(cert_sha256);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  if (is_https_url(url) && !cert_sha256.empty()) {
    // Host-name checking is off because the pin replaces it, while VERIFYPEER stays on so that a
    // failure in the callback still aborts the handshake.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, install_pin);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &check);
    // A resumed session skips the certificate check; every handshake checks.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }
}

}  // namespace quorvane::remote
