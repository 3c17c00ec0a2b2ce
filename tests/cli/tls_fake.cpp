#include "tls_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quorvane::cli::testing {
namespace {

// Each byte becomes two digits, high nibble first, so 0xA3 gives "a3" and n bytes give 2n
// characters; n of 0 gives an empty string.
std::string hex(const unsigned char* p, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

}  // namespace

TlsFake::TlsFake(int status, std::string body) : status_(status), body_(std::move(body)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from one minute ago to one hour ahead, which leaves slack for small clock
  // differences between the test and the client.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as the issuer makes the certificate self-signed, so it is signed with its
  // own key just below.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the signed certificate, so it must follow X509_sign; SHA-256 gives 32 bytes,
  // which become 64 hex characters.
  X509_digest(cert, EVP_sha256(), md, &len);
  fingerprint_ = hex(md, len);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own references to the certificate and key, so the local ones can be
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from value-initialisation, so the kernel picks a free port and getsockname
  // reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("tls fake: cannot listen");
  }
  socklen_t alen = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every field that serve reads has been set.
  thread_ = std::thread([this] { serve(); });
}

TlsFake::~TlsFake() {
  // stop_ is set before the join so that serve leaves its loop within one 50 ms poll; the listener
  // and context are freed only after that.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsFake::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TlsFake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsFake::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll timeout lets the loop see stop_ even when no client ever connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // With a 2-second receive timeout, a client that stalls makes SSL_read fail instead of
    // blocking the loop and the destructor.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string raw;
      char buf[4096];
      std::size_t want = std::string::npos;
      // Reading goes on until the header end is known and the body is complete. For example, a
      // header end at index 100 with "Content-Length: 5" gives want = 100 + 4 + 5 = 109.
      while (want == std::string::npos || raw.size() < want) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        const auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t length = 0;
          const auto cl = raw.find("Content-Length: ");
          // Only an exact, case-sensitive "Content-Length: " that comes before the blank line
          // counts; 16 is that prefix's length.
          if (cl != std::string::npos && cl < end) length = std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
          want = end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(raw);
      }
      // The reason phrase is always "X" and the connection closes after the one reply.
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // The SSL object and the socket are freed whether or not the handshake succeeded.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace quorvane::cli::testing
