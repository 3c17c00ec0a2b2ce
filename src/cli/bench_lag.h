// `bench-lag`: keystroke-to-echo round trips of a tab, measured over its
// terminal stream like a viewer sees them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client_io.h"

namespace quorvane::cli {

inline constexpr std::size_t kDefaultLagSampleCount = 25;
// Each probe takes at least the 120 ms pause: a million is over a day.
inline constexpr std::uint64_t kMaxLagSampleCount = 1000000;
inline constexpr std::chrono::milliseconds kLagReadTimeout{50};
inline constexpr std::chrono::seconds kLagEchoDeadline{2};
inline constexpr std::chrono::milliseconds kLagProbePause{120};
inline constexpr std::uint8_t kLagErase = 0x7f;

inline constexpr std::string_view kLagUsage = "usage: quorvane bench-lag <viewer-url> [--samples N]\n";
inline constexpr std::string_view kLagSamplesNeedsValue = "bench-lag: --samples needs a value\n";
inline constexpr std::string_view kLagSamplesNotNumber = "bench-lag: --samples must be a whole number\n";
inline constexpr std::string_view kLagSamplesTooMany = "bench-lag: --samples must be at most 1000000\n";
inline constexpr std::string_view kLagUnexpectedFormat = "bench-lag: unexpected argument '{}'\n";
inline constexpr std::string_view kLagBadUrl = "URL must start with http://, https://, ws:// or wss://";
inline constexpr std::string_view kLagConnectingFormat = "bench-lag: connecting {}\n";
inline constexpr std::string_view kLagConnectFailedFormat = "bench-lag: connect failed: {}\n";
inline constexpr std::string_view kLagNoTimeout =
    "bench-lag: wss/TLS stream \u2014 read timeout unsupported here; use the ws:// URL\n";
inline constexpr std::string_view kLagNoSamples =
    "bench-lag: no samples captured \u2014 no echo within 2 s. Check the tab/token, and that the tab is at a "
    "shell that echoes typed characters.\n";
inline constexpr std::string_view kLagHeaderFormat =
    "\u23f1 quorvane input-lag \u00b7 keystroke\u2192echo round-trip \u00b7 {}/{} samples\n";
inline constexpr std::string_view kLagFiguresFormat =
    "  min {:.1f}  median {:.1f}  p95 {:.1f}  max {:.1f}  mean {:.1f}  (ms)\n";

// The stream URL for a viewer URL: scheme mapped to ws:// or wss://, the
// path's trailing "/" removed and its "/view" ending made "/ws" (or "/ws"
// appended), and "since=0" added unless the query has a since parameter.
// None for a URL of another scheme.
std::optional<std::string> bench_lag_stream_url(std::string_view url);

// "q000z", "q001z", ..., "q1000z".
std::string lag_probe_text(std::size_t index);

// The two summary lines for the samples (sorted here).
std::string lag_summary(std::vector<double> samples, std::size_t requested);

// The stream as the measurement uses it; implemented over a WebSocket client
// whose reads return after at most the read time-out without disturbing a
// message in flight.
class LagStream {
 public:
  enum class Read { Message, TimedOut, Failed };
  virtual ~LagStream() = default;
  // One whole message; binary tells a binary message from a text one.
  virtual Read read(std::vector<std::uint8_t>& message, bool& binary) = 0;
  virtual bool send(const std::vector<std::uint8_t>& message) = 0;
  virtual void close() = 0;
};

// Connects to a ws:// stream URL; the error text on failure.
std::unique_ptr<LagStream> connect_lag_stream(const std::string& url, std::string& error);

// Connects to a wss:// stream URL and closes it again: such a stream cannot
// be measured, but a failed connection is reported as such. Empty on
// success, else the error text.
std::string connect_tls_lag_stream(const std::string& url);

// The measurement over a connected stream; returns the exit code.
int run_lag_probes(LagStream& stream, std::size_t samples);

int cmd_bench_lag(const std::string& url, std::size_t samples);
int parse_bench_lag_args(Args args);

}  // namespace quorvane::cli
