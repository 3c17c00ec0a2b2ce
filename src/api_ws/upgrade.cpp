/*
 * Decides whether a request on a terminal stream path becomes a WebSocket session, and computes
 * what the session is handed. ws_upgrade_check runs its checks in a fixed order, and the first
 * failure picks the reply: the Upgrade headers (400), then the origin (403), then a presented
 * token (401). Next it looks up the tab and matches the token (401), then checks for the key
 * header (400) and version 13 (400). Only the lookup takes the shared state's lock; it copies the
 * tab's id, its share tokens, the master token and the output handle out. The query's since and
 * store pieces and the accept value are read only for an accepted request.
 */
#include "api_ws/upgrade.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "api/text_util.h"
#include "lib/text.h"
#include "api_http/raw_format.h"
#include "api_http/request_credential.h"
#include "api_http/ws_path.h"

namespace quorvane::api_ws {
namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kSinceKey = "since=";
constexpr std::string_view kStoreKey = "store=";
static_assert(pty_ring::kStoreIdLen <= kMaxStoreParam, "a store id must fit the store parameter");
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kNullOrigin = "null";
constexpr std::string_view kVersion13 = "13";

// Only TAB and printable ASCII pass; any control byte, DEL or byte above 0x7E rejects the whole
// value.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Returns the first header whose name is byte-equal to `name`; later headers of that name are
// ignored here.
const std::string* header(const api_http::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The query part of a target, or none when it has no "?".
std::optional<std::string_view> query_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

// Calls `f` on each "&"-separated piece until `f` returns false. An empty query still gives one
// empty piece, and "a&&b" gives "a", "" and "b".
template <class F>
void for_each_piece(std::string_view query, F&& f) {
  while (true) {
    const auto amp = query.find('&');
    if (!f(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

api_http::FrontReply refuse(std::uint16_t status, std::string_view text) {
  return api_http::ws_text_response(status, text);
}

}  // namespace

// Every header with this name is searched, not just the first. For example, "keep-alive, Upgrade"
// holds the token "upgrade".
bool header_holds_token(const api_http::HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers) {
    if (n != name) continue;
    std::string_view rest = v;
    while (true) {
      const auto comma = rest.find(',');
      if (lib::ascii_iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool origin_allowed(const api_http::HeaderList& headers) {
  const std::string* origin = header(headers, "origin");
  if (!origin) return true;
  if (!header_text_ok(*origin) || *origin == kNullOrigin) return false;
  std::string_view host = *origin;
  // Only an http or https scheme is removed; any other origin keeps its scheme and so cannot equal
  // a host header.
  if (host.starts_with(kHttps)) {
    host.remove_prefix(kHttps.size());
  } else if (host.starts_with(kHttp)) {
    host.remove_prefix(kHttp.size());
  }
  host = host.substr(0, host.find('/'));
  // A matching x-forwarded-host passes. One that does not match still falls back to the host
  // header instead of failing.
  if (const std::string* fwd = header(headers, "x-forwarded-host")) {
    if (header_text_ok(*fwd) && *fwd == host) return true;
  }
  const std::string* h = header(headers, "host");
  return h && header_text_ok(*h) && *h == host;
}

std::uint64_t since_from_target(std::string_view target) {
  const auto query = query_of(target);
  if (!query) return 0;
  std::uint64_t since = 0;
  for_each_piece(*query, [&](std::string_view piece) {
    if (!piece.starts_with(kSinceKey)) return true;
    // A since piece that does not parse is skipped and later pieces are still tried, so
    // "since=x&since=5" gives 5.
    if (auto v = api_http::parse_unsigned(piece.substr(kSinceKey.size()), 64)) {
      since = *v;
      return false;
    }
    return true;
  });
  return since;
}

std::optional<std::string> store_from_target(std::string_view target) {
  const auto query = query_of(target);
  if (!query) return std::nullopt;
  std::optional<std::string> store;
  // Only the first store piece counts, even when its value is empty. "store=" therefore gives a
  // set, empty store.
  for_each_piece(*query, [&](std::string_view piece) {
    if (!piece.starts_with(kStoreKey)) return true;
    std::string value = lib::query_value_bytes(piece.substr(kStoreKey.size()));
    if (value.size() > kMaxStoreParam) value.resize(kMaxStoreParam + 1);
    store = std::move(value);
    return false;
  });
  return store;
}

std::string ws_accept_value(std::string_view key) {
  std::string input(key);
  input += kWsGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 of the 20-byte digest is 28 characters; the buffer holds 29 because EVP_EncodeBlock
  // also writes a terminating NUL, which the returned length leaves out.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::variant<api_http::FrontReply, WsAccepted> ws_upgrade_check(const api_http::FrontRequest& request,
                                                                  std::string_view key, bool key_is_index,
                                                                  daemon_state::SharedState& shared) {
  const auto& h = request.headers;
  if (!header_holds_token(h, "connection", "Upgrade") || !header_holds_token(h, "upgrade", "websocket")) {
    return refuse(400, kNotAnUpgrade);
  }
  if (!origin_allowed(h)) return refuse(403, kOriginMismatch);
  const auto token = api_http::presented_token(request);
  if (!token) return refuse(401, kMissingToken);

  struct Found {
    std::string id, rw, ro, master;
    pty_ring::PtyRingHandle output;
  };
  auto found = shared.data().with([&](daemon_state::SharedStateData& d) -> std::optional<Found> {
    const daemon_state::TabSnapshot* snap = nullptr;
    if (key_is_index) {
      const auto index = api_http::parse_unsigned(key, 64);
      // A missing or out-of-range index finds no tab. That is refused with the same invalid-token
      // reply as a wrong token.
      if (index && *index < d.snapshots.size()) snap = &d.snapshots[static_cast<std::size_t>(*index)];
    } else {
      std::size_t pos = 0;
      snap = daemon_state::find_snapshot_by_id(d.snapshots, pos, key);
    }
    if (!snap) return std::nullopt;
    Found f;
    // A tab without an id gives an empty tab_id, and a missing share token stays empty, so it
    // matches nothing below.
    if (snap->id) f.id = *snap->id;
    if (snap->share_token_rw) f.rw = *snap->share_token_rw;
    if (snap->share_token_ro) f.ro = *snap->share_token_ro;
    f.master = d.master_token;
    f.output = snap->output;
    return f;
  });
  if (!found) return refuse(401, api_http::kWsInvalidToken);

  // Every comparison runs; an empty token on our side matches nothing.
  const bool master = api::constant_time_equal(*token, found->master) && !found->master.empty();
  const bool rw = api::constant_time_equal(*token, found->rw) && !found->rw.empty();
  const bool ro = api::constant_time_equal(*token, found->ro) && !found->ro.empty();
  if (!master && !rw && !ro) return refuse(401, api_http::kWsInvalidToken);

  const std::string* ws_key = header(h, "sec-websocket-key");
  if (!ws_key) return refuse(400, kNoKeyHeader);
  const std::string* version = header(h, "sec-websocket-version");
  if (!version || *version != kVersion13) return refuse(400, kNoVersionHeader);

  WsAccepted ok;
  ok.tab_id = std::move(found->id);
  ok.output = std::move(found->output);
  // The master and read-write tokens both give full access; only the read-only share token limits
  // it. When one token equals several, the credential kind prefers master, then read-write.
  ok.access = (master || rw) ? WsAccess::Full : WsAccess::ReadOnly;
  ok.credential.kind = master ? WsCredentialKind::Master
                       : rw   ? WsCredentialKind::ShareReadWrite
                              : WsCredentialKind::ShareReadOnly;
  ok.credential.token = *token;
  ok.since = since_from_target(request.target);
  ok.store = store_from_target(request.target);
  ok.accept_value = ws_accept_value(*ws_key);
  return ok;
}

api_http::FrontReply ws_switching_reply(std::string_view accept_value) {
  api_http::FrontReply r;
  r.status = 101;
  r.headers.emplace_back("connection", "upgrade");
  r.headers.emplace_back("upgrade", "websocket");
  r.headers.emplace_back("Sec-WebSocket-Accept", std::string(accept_value));
  r.body = std::string(kSwitchingBody);
  return r;
}

}  // namespace quorvane::api_ws
