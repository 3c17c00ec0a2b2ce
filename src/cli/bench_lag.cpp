#include "cli/bench_lag.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "cli/client_handlers.h"
#include "lib/whole_number.h"

namespace quorvane::cli {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kWss = "wss://";
constexpr std::string_view kWs = "ws://";
constexpr std::string_view kSinceParam = "since=";
// The first byte of every frame tells input, which is sent, from output, which is read back.
constexpr std::uint8_t kInputTag = 1;
constexpr std::uint8_t kOutputTag = 2;

// True when any &-separated parameter starts with since=. Example: "a=1&since=5" matches on the
// second pass, while "nosince=1" does not, because the prefix must start the parameter.
bool has_since(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    if (query.substr(0, amp).starts_with(kSinceParam)) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// An input frame is the tag byte followed by the text bytes.
std::vector<std::uint8_t> input_message(std::string_view text) {
  std::vector<std::uint8_t> m;
  m.reserve(text.size() + 1);
  m.push_back(kInputTag);
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// Reads and drops messages until a read fails (normally the time-out).
void drain(LagStream& stream) {
  std::vector<std::uint8_t> m;
  bool binary = false;
  while (stream.read(m, binary) == LagStream::Read::Message) {
  }
}

}  // namespace

std::optional<std::string> bench_lag_stream_url(std::string_view url) {
  std::string_view scheme, rest;
  if (url.starts_with(kHttps)) {
    scheme = kWss;
    rest = url.substr(kHttps.size());
  } else if (url.starts_with(kHttp)) {
    scheme = kWs;
    rest = url.substr(kHttp.size());
  } else if (url.starts_with(kWss)) {
    scheme = kWss;
    rest = url.substr(kWss.size());
  } else if (url.starts_with(kWs)) {
    scheme = kWs;
    rest = url.substr(kWs.size());
  } else {
    return std::nullopt;
  }
  const auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::optional<std::string_view> query =
      q == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(rest.substr(q + 1));
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes were stripped just above, so a "/view/" ending still counts as /view.
  std::string out(scheme);
  if (path.ends_with("/view")) {
    // 5 is the length of "/view", which is cut off before "/ws" is appended.
    out += path.substr(0, path.size() - 5);
    out += "/ws";
  } else if (path.ends_with("/ws")) {
    out += path;
  } else {
    out += path;
    out += "/ws";
  }
  if (!query) {
    // A URL without a query gets since=0 as its only parameter.
    out += "?since=0";
  } else {
    out += "?";
    out += *query;
    if (!has_since(*query)) out += "&since=0";
  }
  return out;
}

// Example: index 7 gives q007z. The closing z ends the digits, so one probe's text never appears
// inside another's.
std::string lag_probe_text(std::size_t index) { return fmt::format("q{:03}z", index); }

// Takes the samples by value so it can sort them. At least one sample is needed because front and
// back are read. Percentile p takes index floor(n*p), clamped to n-1: with 25 samples the median
// is index 12 and p95 is index 23.
std::string lag_summary(std::vector<double> samples, std::size_t requested) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  double sum = 0;
  for (double s : samples) sum += s;
  auto pct = [&](double p) {
    const auto i = static_cast<std::size_t>(std::floor(static_cast<double>(n) * p));
    return samples[std::min(n - 1, i)];
  };
  std::string out = fmt::format(kLagHeaderFormat, n, requested);
  out += fmt::format(kLagFiguresFormat, samples.front(), pct(0.5), pct(0.95), samples.back(),
                     sum / static_cast<double>(n));
  return out;
}

int run_lag_probes(LagStream& stream, std::size_t samples) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  times.reserve(samples);
  // Drops whatever is already queued, so earlier output cannot be taken for an echo.
  drain(stream);
  for (std::size_t i = 0; i < samples; ++i) {
    // Also drained before every probe, so output from the previous probe or its erase does not
    // count toward this one; each drain lasts at least one read time-out.
    drain(stream);
    const std::string probe = lag_probe_text(i);
    const auto start = Clock::now();
    // A failed send ends the run early, and the samples gathered so far are still summarised.
    if (!stream.send(input_message(probe))) break;
    std::string collected;
    const auto deadline = start + kLagEchoDeadline;
    std::vector<std::uint8_t> m;
    bool binary = false;
    while (Clock::now() < deadline) {
      const auto r = stream.read(m, binary);
      // Time-outs just loop until the echo deadline; a failed read gives up on this probe only,
      // not the run.
      if (r == LagStream::Read::TimedOut) continue;
      if (r == LagStream::Read::Failed) break;
      if (!binary || m.empty() || m[0] != kOutputTag) continue;
      // The echo may arrive split over several frames, so output text is gathered and searched as
      // a whole.
      collected.append(m.begin() + 1, m.end());
      if (collected.find(probe) != std::string::npos) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        // Nanoseconds divided by 1e6 give fractional milliseconds, to match the (ms) of the
        // summary.
        times.push_back(static_cast<double>(elapsed.count()) / 1e6);
        break;
      }
    }
    (void)stream.send(input_message(std::string(probe.size(), static_cast<char>(kLagErase))));
    std::this_thread::sleep_for(kLagProbePause);
  }
  stream.close();
  // Getting no echo at all still exits 0, with a message in place of figures.
  if (times.empty()) {
    write_out(kLagNoSamples);
    return 0;
  }
  write_out(lag_summary(std::move(times), samples));
  return 0;
}

int cmd_bench_lag(const std::string& url, std::size_t samples) {
  // Checked before any connection; argument errors exit 2 and connection trouble exits 1.
  if (samples > kMaxLagSampleCount) {
    write_err(kLagSamplesTooMany);
    return 2;
  }
  const auto stream_url = bench_lag_stream_url(url);
  if (!stream_url) {
    write_err(fmt::format("bench-lag: {}\n", kLagBadUrl));
    return 2;
  }
  write_err(fmt::format(kLagConnectingFormat, *stream_url));
  // The read time-out needs the plain socket under the stream; a TLS stream
  // connects but cannot be measured.
  if (stream_url->starts_with(kWss)) {
    // A wss URL is connected only to tell a failed connection from a working one; both paths exit
    // 1.
    if (const std::string error = connect_tls_lag_stream(*stream_url); !error.empty()) {
      write_err(fmt::format(kLagConnectFailedFormat, error));
      return 1;
    }
    write_err(kLagNoTimeout);
    return 1;
  }
  std::string error;
  auto stream = connect_lag_stream(*stream_url, error);
  if (!stream) {
    write_err(fmt::format(kLagConnectFailedFormat, error));
    return 1;
  }
  return run_lag_probes(*stream, samples);
}

int parse_bench_lag_args(Args args) {
  if (args.empty()) {
    write_err(kLagUsage);
    return 2;
  }
  std::uint64_t samples = kDefaultLagSampleCount;
  std::optional<std::string> url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // The value is the next word, and -n is the short form.
    if (w == "--samples" || w == "-n") {
      if (i + 1 >= args.size()) {
        write_err(kLagSamplesNeedsValue);
        return 2;
      }
      const auto v = lib::parse_whole_number(args[++i]);
      if (!v) {
        write_err(kLagSamplesNotNumber);
        return 2;
      }
      samples = *v;
    } else if (url || w.starts_with("-")) {
      write_err(fmt::format(kLagUnexpectedFormat, w));
      return 2;
    } else {
      url = w;
    }
  }
  if (!url) {
    write_err(kLagUsage);
    return 2;
  }
  // The upper bound on samples is checked in cmd_bench_lag, not during parsing.
  return cmd_bench_lag(*url, static_cast<std::size_t>(samples));
}

}  // namespace quorvane::cli
