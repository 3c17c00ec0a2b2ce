// The watchdog's seams: the clock, finding the daemon, talking to it, the
// connectivity probe and the pause between ticks. The real ones are in
// services.cpp; tests put in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cli/brain/state.h"
#include "cli/brain_tuning.h"
#include "cli/client_api.h"
#include "lib/result.h"

namespace quorvane::cli::brain {

// A failed fetch: the request itself failed (transport, timeout, a status
// outside 200-299), or its body could not be read (over 10 MiB).
struct FetchFailure {
  bool reading = false;
  std::string message;
};

struct Fetched {
  std::optional<std::string> body;  // set on success
  FetchFailure failure;
};

// Requests to the daemon; one client per tick.
class DaemonClient {
 public:
  virtual ~DaemonClient() = default;
  // GET {base}{path} with the bearer header.
  virtual Fetched get(std::string_view path) = 0;
  // POST {base}{path} with the raw body as application/octet-stream.
  virtual lib::Status post_bytes(std::string_view path, std::string_view body) = 0;
};

class BrainServices {
 public:
  virtual ~BrainServices() = default;
  virtual Instant now() = 0;
  virtual lib::Result<LocalApi> discover() = 0;
  virtual std::unique_ptr<DaemonClient> client(const LocalApi& api) = 0;
  // True when a probe endpoint answers 2xx.
  virtual bool probe_online() = 0;
  virtual void sleep_seconds(std::uint64_t secs) = 0;
};

// The process's own: steady clock, discovery, libcurl, the two public probe
// endpoints, a real sleep.
std::unique_ptr<BrainServices> real_services();

// The real daemon client (3 s per request unless told otherwise, 10 MiB per
// body).
std::unique_ptr<DaemonClient> make_daemon_client(const LocalApi& api, long timeout_ms = kDaemonTimeoutMs);

// Sends a plain GET (no credentials) to each URL in turn, stopping at the
// first that answers with a status from 200 to 299; each request gives up
// after `timeout_ms`.
bool probe_urls(std::span<const std::string> urls, long timeout_ms);

}  // namespace quorvane::cli::brain
