// Shared state filled with hand-made snapshots, and the parts of a raw
// response, for the route tests (no daemon, no tabs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../lib/lib_test_support.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "lib/log.h"
#include "lib/log_ring.h"

namespace quorvane::api_routes::testing {

inline daemon_state::SharedText text(std::string s) { return daemon_state::make_shared_text(std::move(s)); }

inline daemon_state::TabSnapshot snapshot(std::string id, std::string name) {
  daemon_state::TabSnapshot s;
  s.id = text(std::move(id));
  s.name = text(std::move(name));
  s.share_token_rw = text("");
  s.share_token_ro = text("");
  s.color = text("#002451");
  s.preview = text("");
  s.screen = text("");
  return s;
}

inline void publish(daemon_state::SharedState& state, std::vector<daemon_state::TabSnapshot> list,
                    std::size_t active = 0) {
  state.data().with([&](daemon_state::SharedStateData& d) {
    d.snapshots = std::move(list);
    d.active_index = active;
    d.cached_tabs_body.reset();
  });
}

struct Response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

inline Response parse(const api::ResponseWriter& w) {
  // The answer as sent: the written bytes and the shared body after them.
  const std::string raw = w.text();
  Response r;
  const std::size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = head.substr(pos, nl - pos);
    if (first) {
      r.status_line = line;
      if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
      first = false;
    } else if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    pos = nl + 2;
  }
  return r;
}

// Installs the daemon logger once, with its files under a temporary state
// directory, so that info records reach the in-memory ring. The directory
// goes when the test process ends: nothing is left behind.
inline void install_test_logger() {
  static const lib::testing::TempDir dir;
  static const bool done = [] {
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    ::unsetenv("QUORVANE_LOG");
    lib::install_daemon_logger();
    return true;
  }();
  (void)done;
}

// Whether the ring's newest records hold one with this target and message.
inline bool logged(std::string_view target, std::string_view msg) {
  for (const lib::LogEntry& e : lib::log_ring_tail(50)) {
    if (e.target == target && e.msg == msg) return true;
  }
  return false;
}

}  // namespace quorvane::api_routes::testing
