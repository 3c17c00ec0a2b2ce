// A stand-in for the daemon's shared state, recording what the handler asks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/context.h"
#include "api/routes.h"

namespace quorvane::api::testing {

// Fixed 32-character master and peer tokens used as the context's defaults by the handler tests.
inline constexpr const char* kMaster = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";

// A tab known by id, with the share tokens the handler will check against.
struct FakeTab {
  std::string id;
  ShareTokens tokens;
};

// ApiContext whose answers come from public fields that tests set directly; wakes counts
// wake_main_loop calls, so a test can see whether a request got past the refusals to dispatch.
class FakeContext : public ApiContext {
 public:
  std::string master = kMaster;
  std::string peer = kPeer;
  bool ro = false;
  int wakes = 0;
  std::vector<FakeTab> tabs;
  std::vector<LogLine> ring;
  std::string claims = "[]";
  std::uint64_t claims_now = 0;
  RouteTable table;
  std::vector<std::string> debug_lines;

  std::string master_token() override { return master; }
  std::string peer_token() override { return peer; }
  bool read_only() const override { return ro; }
  void wake_main_loop() override { ++wakes; }
  // Linear scan, first match wins; an unknown id gives nullopt.
  std::optional<ShareTokens> share_tokens_for_tab(std::string_view id) override {
    for (const FakeTab& t : tabs) {
      if (t.id == id) return t.tokens;
    }
    return std::nullopt;
  }
  // The last n lines in ring order, oldest first; asking for more than the ring holds returns all
  // of it.
  std::vector<LogLine> log_ring_tail(std::size_t n) override {
    const std::size_t k = std::min(n, ring.size());
    return std::vector<LogLine>(ring.end() - static_cast<std::ptrdiff_t>(k), ring.end());
  }
  // Records the time the handler passed in, so a test can check that the same value shows up in
  // the body.
  std::string live_claims_json(std::uint64_t now) override {
    claims_now = now;
    return claims;
  }
  // Target and message are joined with one space, as the DebugLines test expects.
  void debug_log(std::string_view target, std::string_view message) override {
    debug_lines.push_back(std::string(target) + " " + std::string(message));
  }
  const RouteTable& routes() const override { return table; }
};

// The parts of a raw response.
struct RawResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Exact, case-sensitive name match returning the first value; a missing header gives an empty
  // string.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

// Splits at the first blank line into head and body; with no blank line the whole text is the head
// and the body stays empty.
inline RawResponse parse_response(const std::string& raw) {
  RawResponse r;
  const std::size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  // Using <= makes the last line, which has no CRLF after it, get parsed too; pos then steps past
  // the end and ends the loop.
  while (pos <= head.size()) {
    std::size_t nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = head.substr(pos, nl - pos);
    if (first) {
      r.status_line = line;
      // The code is the three characters after "HTTP/1.1 " (nine characters); a shorter first line
      // leaves status at 0.
      if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
      first = false;
    } else {
      const std::size_t colon = line.find(": ");
      // Lines without ": " are dropped.
      if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    pos = nl + 2;
  }
  return r;
}

}  // namespace quorvane::api::testing
