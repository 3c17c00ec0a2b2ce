// A tiny HTTP/1.1 server on a loopback port that stands in for the daemon:
// it records every request and answers each with what the test's handler
// returns (one request per connection, then the connection is closed).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::cli::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool never_answer = false;           // hold the connection until stopped
  // Extra header fields, sent after the standard ones.
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeDaemon {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeDaemon(Handler handler);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string url() const;
  std::vector<FakeRequest> requests() const;
  void set_handler(Handler handler);

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

// A GET /tabs body holding `tabs_json` (a JSON array text).
std::string tabs_body(const std::string& tabs_json);

// Sets QUORVANE_API_URL / QUORVANE_API_TOKEN for the lifetime of the object
// and restores the previous values afterwards.
class ApiEnv {
 public:
  ApiEnv(const std::string& url, const std::string& token);
  ~ApiEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets (or, with nullptr, unsets) one environment variable for the lifetime
// of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Raises the client's overall request limit for the lifetime of the object,
// for a test whose stand-in sends a large reply: a bound that only a
// machine loaded far beyond its cores comes near, never a measure.
class RoomyRequests {
 public:
  RoomyRequests();
  ~RoomyRequests();
  RoomyRequests(const RoomyRequests&) = delete;
  RoomyRequests& operator=(const RoomyRequests&) = delete;
};

}  // namespace quorvane::cli::testing
