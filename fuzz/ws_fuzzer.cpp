// Any sequence of WebSocket client messages into the message decoder, for a
// live tab in the stand-in daemon state. The first byte picks the session's
// facts (read-only session or daemon, locked tab, which tab id the session
// names); then each message is a length byte followed by that many bytes.
//
// Invariants beyond "no crash":
// - a refusal closes with 1001, 1002 or 1008 and a reason that fits a close
//   frame (at most 123 bytes); an empty message closes with 1002;
// - a read-only session, a locked tab and a vanished tab queue nothing;
// - every queued request names the session's tab, and keystrokes passed on
//   are the whole message payload or its tail (the repeat filter only cuts
//   what was sent already).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api_ws/client_message.h"
#include "daemon_state/shared_state.h"
#include "fuzz_check.h"

namespace qw = quorvane::api_ws;
namespace qds = quorvane::daemon_state;
namespace qf = quorvane::fuzz;

namespace {

constexpr std::size_t kMaxCloseReason = 123;

struct Queued {
  std::size_t inputs = 0;
  std::size_t renames = 0;
  std::size_t closes = 0;
  bool activate = false;
};

Queued queued(qds::SharedState& shared, const std::string& tab) {
  return shared.data().with([&](qds::SharedStateData& d) {
    Queued q;
    for (const auto& r : d.requests.input_requests) qf::check(r.tab_id == tab, "input queued for another tab");
    for (const auto& r : d.requests.rename_requests) qf::check(r.tab_id == tab, "rename queued for another tab");
    for (const auto& id : d.requests.close_requests) qf::check(id == tab, "close queued for another tab");
    if (d.requests.activate_request) qf::check(*d.requests.activate_request == tab, "activation of another tab");
    q.inputs = d.requests.input_requests.size();
    q.renames = d.requests.rename_requests.size();
    q.closes = d.requests.close_requests.size();
    q.activate = d.requests.activate_request.has_value();
    return q;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string tab = "t1";

  qds::SharedState shared;
  shared.data().with([&](qds::SharedStateData& d) {
    qds::TabSnapshot other;
    other.id = qds::make_shared_text("t0");
    d.snapshots.push_back(std::move(other));
    qds::TabSnapshot snap;
    snap.id = qds::make_shared_text(tab);
    snap.locked = (flags & 4) != 0;
    d.snapshots.push_back(std::move(snap));
  });

  qw::WsInputDedup dedup;
  qw::WsMessageContext ctx;
  ctx.session_read_only = (flags & 1) != 0;
  ctx.daemon_read_only = (flags & 2) != 0;
  ctx.shared = &shared;
  const bool vanished = (flags & 8) != 0;
  ctx.tab_id = vanished ? std::string_view("gone") : std::string_view(tab);
  ctx.dedup = &dedup;
  const bool refuses_all = ctx.session_read_only || ctx.daemon_read_only || vanished;

  std::size_t pos = 1;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
    const std::span<const std::uint8_t> msg(data + pos + 1, n);
    pos += 1 + n;

    const Queued before = queued(shared, tab);
    const auto closed = qw::handle_ws_client_message(msg, ctx);
    const Queued after = queued(shared, tab);

    if (closed) {
      qf::check(closed->code == qw::kCloseGoingAway || closed->code == qw::kCloseProtocolError ||
                    closed->code == qw::kClosePolicy,
                "close code outside 1001, 1002, 1008");
      qf::check(closed->reason.size() <= kMaxCloseReason, "close reason does not fit a close frame", closed->reason);
    }
    if (msg.empty()) qf::check(closed && closed->code == qw::kCloseProtocolError, "empty message not refused");
    if (refuses_all || closed) {
      qf::check(after.inputs == before.inputs && after.renames == before.renames && after.closes == before.closes,
                "a refused message queued a request");
    }
    if (after.inputs > before.inputs) {
      qf::check(!(flags & 4), "keystrokes queued for a locked tab");
      const std::span<const std::uint8_t> payload = msg.subspan(1);
      const std::vector<std::uint8_t> sent = shared.data().with(
          [](qds::SharedStateData& d) { return d.requests.input_requests.back().bytes; });
      qf::check(!sent.empty() && sent.size() <= payload.size() &&
                    std::equal(sent.begin(), sent.end(), payload.end() - static_cast<std::ptrdiff_t>(sent.size())),
                "keystrokes passed on are not the payload's tail");
    }
  }
  return 0;
}
