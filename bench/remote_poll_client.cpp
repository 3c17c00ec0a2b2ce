// The client side of the remote polling benchmark: follows one endpoint with
// the remote client thread for a number of seconds, draining its events, and
// prints what it saw and the CPU time this process used.
//
// Usage: bench_remote_poll_client <url> <token> <seconds>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/remote_client.h"

namespace {
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <url> <token> <seconds>\n", argv[0]);
    return 2;
  }
  quorvane::model::RemoteEndpoint ep;
  ep.label = "bench";
  ep.url = argv[1];
  ep.token = argv[2];
  const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
  long tabs_events = 0;
  long output_events = 0;
  long errors = 0;
  std::size_t last_tabs = 0;
  {
    auto client = quorvane::remote::spawn_remote_client(ep);
    if (!client) return 1;
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < until) {
      auto got = client->events().recv_for(std::chrono::milliseconds(100));
      if (got.closed) break;
      if (!got.value) continue;
      if (auto* t = std::get_if<quorvane::remote::remote_event::Tabs>(&*got.value)) {
        ++tabs_events;
        last_tabs = t->tabs.size();
        if (t->last_error) ++errors;
      } else if (std::holds_alternative<quorvane::remote::remote_event::Output>(*got.value)) {
        ++output_events;
      } else {
        ++errors;
      }
    }
  }
  std::printf("{\"tabs_events\":%ld,\"output_events\":%ld,\"errors\":%ld,\"tabs\":%zu,\"cpu_seconds\":%.3f}\n",
              tabs_events, output_events, errors, last_tabs, cpu_seconds());
  return 0;
}
