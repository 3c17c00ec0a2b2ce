#include "fake_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "remote/api_request.h"

namespace quorvane::cli::testing {

namespace {

std::string lower(std::string s) {
  // ASCII-only folding; the unsigned char cast keeps bytes above 0x7F from reaching tolower as
  // negative values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    // Any status not listed gets the generic phrase "Status"; only the number varies.
    default: return "Status";
  }
}

// send may write only part of the buffer, so it loops. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. On error the rest is dropped silently.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeDaemon::FakeDaemon(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any free port; getsockname then reads back the port actually bound.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake daemon: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so serve only ever sees a listening socket and a set port_.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // serve and answer check stop_ at least every 20 ms, so join returns promptly. The socket is
  // closed only after the thread can no longer poll it.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string FakeDaemon::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeDaemon::requests() const {
  // Returns a copy, because the server thread appends under the same lock.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeDaemon::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Connections are served strictly one after another, so a delayed or never_answer reply holds up
// every later request.
void FakeDaemon::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void FakeDaemon::answer(int fd) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t want = 0;
  // Reads until the header block has ended and Content-Length body bytes follow it. For example, a
  // blank line at offset 100 and a length of 5 stop the loop at 109 bytes. Without a
  // Content-Length header the body is empty.
  for (;;) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    // An idle poll only ends the read when stopping. A closed or failed recv drops the request
    // unanswered and unrecorded.
    if (::poll(&p, 1, 20) <= 0) {
      if (stop_) return;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const std::string head = lower(data.substr(0, header_end));
        const auto cl = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:"; strtoul skips the spaces that follow.
        if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
    }
  }
  FakeRequest req;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  // The request line is split on its first two spaces into method and target.
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  // Each remaining line splits at its first colon. Names are lower-cased and leading spaces are
  // trimmed from values; a repeated header keeps its last value.
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string l = head.substr(pos, e - pos);
    const auto colon = l.find(':');
    if (colon != std::string::npos) {
      std::string v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers[lower(l.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  // Bytes beyond Content-Length are ignored.
  req.body = data.substr(header_end + 4, want);
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  // The handler runs outside the lock, so a handler that calls requests or set_handler does not
  // deadlock.
  const FakeReply reply = handler(req);
  const auto until = std::chrono::steady_clock::now() + reply.delay;
  // The delay is served in 10 ms steps and cut short by stop. never_answer waits until stop and
  // then closes without writing anything.
  while ((reply.never_answer || std::chrono::steady_clock::now() < until) && !stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reply.never_answer) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  // "Connection: close" matches the one-request-per-connection loop; the extra headers follow the
  // standard ones.
  out += "Content-Type: application/json\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  out += reply.body;
  write_all(fd, out);
}

std::string tabs_body(const std::string& tabs_json) { return "{\"tabs\":" + tabs_json + "}"; }

ApiEnv::ApiEnv(const std::string& url, const std::string& token) {
  // Records each variable's prior value, or its absence, before overwriting it, so the destructor
  // can restore the environment exactly.
  for (const char* name : {"QUORVANE_API_URL", "QUORVANE_API_TOKEN"}) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("QUORVANE_API_URL", url.c_str(), 1);
  ::setenv("QUORVANE_API_TOKEN", token.c_str(), 1);
}

ApiEnv::~ApiEnv() {
  for (const auto& [name, value] : saved_) {
    // Variables that were unset before the object existed are unset again rather than left empty.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // A null value unsets the variable for the object's lifetime; the destructor restores the saved
  // value or unsets it.
  if (const char* v = std::getenv(name)) saved_ = v;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Sets the client's request-timeout override to 120'000; the destructor clears it back to nullopt.
RoomyRequests::RoomyRequests() { remote::set_request_timeout_override(120'000); }

RoomyRequests::~RoomyRequests() { remote::set_request_timeout_override(std::nullopt); }

}  // namespace quorvane::cli::testing
