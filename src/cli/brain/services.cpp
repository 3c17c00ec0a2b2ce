/*
 * Provides the production seams of the watchdog. RealServices reads the steady clock, discovers
 * the local daemon API, builds a CurlDaemonClient for each call, probes the two public endpoints
 * and sleeps in day-sized steps. CurlDaemonClient sends daemon requests with a per-request timeout
 * and a body cap. It folds any status outside 200-299 into a failure, so callers see only a body
 * or a failure. probe_urls backs the probe and sends plain GETs.
 */
#include "cli/brain/services.h"

#include <array>
#include <thread>

#include "cli/brain_tuning.h"

namespace quorvane::cli::brain {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kStatusOutsideSuccess = "http status: ";

// ApiRequest fails 4xx and 5xx itself; the watchdog wants every status
// outside 2xx to count as a failed request.
std::optional<std::string> non_success(long status) {
  // For example, 204 gives nullopt, while 302 gives "http status: 302".
  if (status >= 200 && status <= 299) return std::nullopt;
  return std::string(kStatusOutsideSuccess) + std::to_string(status);
}

class CurlDaemonClient final : public DaemonClient {
 public:
  CurlDaemonClient(LocalApi api, long timeout_ms) : api_(std::move(api)), timeout_ms_(timeout_ms) {}

  Fetched get(std::string_view path) override {
    Fetched f;
    auto r = api_get(api_, path).timeout_ms(timeout_ms_).max_body(kMaxReplyBytes).send();
    if (!r) {
      // reading is true only for a body-too-large error; the tick uses it to choose between the
      // "read" and "GET" wording.
      f.failure = FetchFailure{is_body_too_large(r.error()), r.error().message};
      return f;
    }
    if (auto bad = non_success(r->status)) {
      f.failure = FetchFailure{false, *bad};
      return f;
    }
    f.body = std::move(r->body);
    return f;
  }

  lib::Status post_bytes(std::string_view path, std::string_view body) override {
    auto r = api_request(api_, "POST", path, kOctetStream).timeout_ms(timeout_ms_).max_body(kMaxReplyBytes)
                 .send(body);
    if (!r) return r.error();
    if (auto bad = non_success(r->status)) return lib::Error(*bad);
    return lib::Status::Ok();
  }

 private:
  LocalApi api_;
  long timeout_ms_;
};

class RealServices final : public BrainServices {
 public:
  Instant now() override { return Clock::now(); }
  lib::Result<LocalApi> discover() override { return discover_local_api(); }
  // The client gets the default kDaemonTimeoutMs timeout.
  std::unique_ptr<DaemonClient> client(const LocalApi& api) override { return make_daemon_client(api); }
  bool probe_online() override {
    const std::array<std::string, 2> urls{std::string(kProbeUrl1), std::string(kProbeUrl2)};
    return probe_urls(urls, kProbeTimeoutMs);
  }
  void sleep_seconds(std::uint64_t secs) override {
    // In steps of a day, so a huge interval never overflows the duration.
    constexpr std::uint64_t kStep = 86400;
    while (secs > 0) {
      // For example, 200000 seconds sleeps 86400, then 86400, then 27200.
      const std::uint64_t step = secs < kStep ? secs : kStep;
      std::this_thread::sleep_for(std::chrono::seconds(step));
      secs -= step;
    }
  }
};

}  // namespace

std::unique_ptr<DaemonClient> make_daemon_client(const LocalApi& api, long timeout_ms) {
  return std::make_unique<CurlDaemonClient>(api, timeout_ms);
}

std::unique_ptr<BrainServices> real_services() { return std::make_unique<RealServices>(); }

bool probe_urls(std::span<const std::string> urls, long timeout_ms) {
  for (const auto& url : urls) {
    // No bearer header: the probe goes to public endpoints.
    auto r = ApiRequest("GET", url, {}).timeout_ms(timeout_ms).max_body(kMaxReplyBytes).send();
    // A transport error or non-2xx status on the first URL falls through to the next one; false
    // only when every URL fails.
    if (r && r->status >= 200 && r->status <= 299) return true;
  }
  return false;
}

}  // namespace quorvane::cli::brain
