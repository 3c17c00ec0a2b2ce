// A loopback HTTPS stand-in for a remote host: a fresh self-signed EC P-256
// certificate, one request per connection, each recorded and answered with
// a fixed reply.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::cli::testing {

class TlsFake {
 public:
  TlsFake(int status, std::string body);
  ~TlsFake();
  TlsFake(const TlsFake&) = delete;
  TlsFake& operator=(const TlsFake&) = delete;

  std::string url() const;                  // https://127.0.0.1:<port>
  const std::string& fingerprint() const { return fingerprint_; }  // SHA-256, lower-case hex
  std::vector<std::string> requests() const;  // raw request texts

 private:
  void serve();

  int status_;
  std::string body_;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string fingerprint_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quorvane::cli::testing
