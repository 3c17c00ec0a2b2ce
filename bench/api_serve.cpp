// Serves the plain API listener with a fixed handler, for load tests of the
// HTTP front end: `api_serve <addr> <state_dir>`; stops on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <atomic>
#include <string>

#include "api_http/listener.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

constexpr std::string_view kTabsBody = R"([{"id":"t1","name":"Terminal 1","active":true}])";

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane::api_http;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  ListenerOptions o;
  o.bind_addr = argc > 1 ? argv[1] : "127.0.0.1:7890";
  o.state_dir = argc > 2 ? argv[2] : "/tmp/qv_api_serve";
  o.hooks.master_token = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  o.shutdown_requested = &g_stop;
  o.hooks.handler = [](std::string_view raw, const ConnFacts&) {
    const bool authed = raw.find("\r\nauthorization: Bearer 0123456789abcdef0123456789abcdef\r\n") != std::string_view::npos;
    if (!authed) {
      return std::string(
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
          "{\"error\":\"invalid or missing token\"}");
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Robots-Tag: noindex, nofollow, noarchive\r\nContent-Length: ";
    out += std::to_string(kTabsBody.size());
    out += "\r\n\r\n";
    out += kTabsBody;
    return out;
  };
  o.hooks.relay.relay_token = [] { return std::string("fedcba9876543210fedcba9876543210"); };
  o.hooks.relay.egress_role = [] { return false; };
  api_listener_thread(std::move(o));
  return 0;
}
