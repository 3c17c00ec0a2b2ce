// Tab routes: building the tab list body for 50 busy tabs, answering it from
// the cache, and the output route's whole and delta answers on a
// 200-line text.
#include <chrono>
#include <cstdio>
#include <string>

#include "api_routes/route_output.h"
#include "api_routes/route_tabs.h"
#include "lib/zlib_util.h"

using namespace quorvane;

namespace {

// Wraps a string as the state's shared text.
daemon_state::SharedText text(std::string s) { return daemon_state::make_shared_text(std::move(s)); }

// Fills every snapshot field so the tab list body is as large as a busy tab makes it.
daemon_state::TabSnapshot busy_tab(int i) {
  daemon_state::TabSnapshot s;
  // Adding 100000000000 to i gives a 12-digit group, so each id keeps the UUID shape and stays
  // unique.
  s.id = text("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
  s.name = text("Terminal " + std::to_string(i));
  s.cwd = text("/home/user/projects/p" + std::to_string(i));
  s.color = text("#002451");
  s.share_token_rw = text("");
  s.share_token_ro = text("");
  std::string out;
  for (int l = 0; l < 200; ++l) out += "\x1b[32mline " + std::to_string(l) + "\x1b[0m of some build output here\n";
  // The CRC is taken before `out` is moved into the preview; after the move `out` no longer holds
  // the text.
  s.preview_crc = lib::crc32(out);
  s.preview = text(std::move(out));
  s.screen = text("");
  s.agent_kind = text("claude");
  s.agent_session_id = text("session-" + std::to_string(i));
  s.meta = {{"owner", "me"}, {"task", "bench"}};
  s.net_allow_domains = {"github.com", "pypi.org"};
  s.dns = {daemon_state::DnsLogView{"github.com", true, {"140.82.121.3"}}};
  s.uptime_secs = 1234.5;
  s.resident_memory_bytes = 123456789;
  return s;
}

// Mean wall time per call of f over n calls, in microseconds.
template <class F>
double per_call_us(int n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

}  // namespace

int main() {
  daemon_state::SharedState state;
  std::size_t body_size = 0;
  // Snapshots are added through `with`, the same accessor the routes read through.
  state.data().with([](daemon_state::SharedStateData& d) {
    for (int i = 0; i < 50; ++i) d.snapshots.push_back(busy_tab(i));
  });

  const double build = per_call_us(200, [&] {
    // Dropping the cached body before each call makes route_get_tabs build it again, so this loop
    // times a full build.
    state.data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body.reset(); });
    api::ResponseWriter w;
    api_routes::route_get_tabs(w, state, false, std::nullopt);
    body_size = w.bytes().size();
  });
  // No reset here, so each call answers from the body that the last build call left cached.
  const double cached = per_call_us(2000, [&] {
    api::ResponseWriter w;
    api_routes::route_get_tabs(w, state, false, std::nullopt);
  });
  const double cached_gz = per_call_us(200, [&] {
    api::ResponseWriter w;
    // The printed line labels this case "cached+gzip".
    api_routes::route_get_tabs(w, state, true, std::nullopt);
  });
  const std::string& t = *state.data().with([](daemon_state::SharedStateData& d) { return d.snapshots[0].preview; });
  // `since` marks where the last 100 bytes begin. For a 5,000-byte text it is 4,900.
  const auto since = static_cast<std::uint64_t>(t.size() - 100);
  // The CRC of the bytes before `since` lets the route check that the caller's copy matches up to
  // that offset.
  const std::uint32_t prefix_crc = lib::crc32(std::string_view(t).substr(0, since));
  const double whole = per_call_us(2000, [&] {
    api::ResponseWriter w;
    api_routes::route_get_output(w, state, "/tabs/7/output", std::nullopt, std::nullopt, std::nullopt, false);
  });
  const double delta = per_call_us(2000, [&] {
    api::ResponseWriter w;
    // The same request as above, with an offset and prefix CRC added, so it times the delta
    // answer.
    api_routes::route_get_output(w, state, "/tabs/7/output", since, prefix_crc, std::nullopt, false);
  });

  std::printf("tab list, 50 tabs (%zu bytes): build %.1f us, cached %.1f us, cached+gzip %.1f us\n", body_size, build,
              cached, cached_gz);
  std::printf("output, %zu-byte text: whole %.1f us, delta of the last 100 bytes %.1f us\n", t.size(), whole, delta);
  return 0;
}
