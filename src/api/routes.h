// The route table: one slot per API route handler. The dispatcher decides
// which slot answers a request (a fixed sequence of comparisons on method
// and path); route families fill their slots at daemon start. An empty slot
// answers 501.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api/context.h"
#include "api/request.h"
#include "api/writers.h"

namespace quorvane::api {

enum class RouteId : std::size_t {
  // GET
  GetTabs,             // "/" and "/tabs"
  GetUsage,            // "/tabs/usage"
  GetGlobalEnv,        // "/env"
  GetFleet,            // "/fleet"
  GetBlackboard,       // "/blackboard"
  GetRelayConfig,      // "/relay-config"
  GetVexlet,           // /tabs/.../vexlet
  GetVexletMessages,   // /tabs/.../vexlet/messages
  GetView,             // /tabs/.../view
  GetOutput,           // /tabs/.../output
  GetTabEnv,           // /tabs/.../env
  GetFiles,            // /tabs/.../files
  GetOutboxFile,       // /tabs/... containing "/outbox/"
  GetBoxListing,       // /tabs/.../outbox and /tabs/.../inbox
  // POST
  PostVexletMessage,   // /tabs/.../vexlet/message
  PostGlobalEnv,       // "/env"
  PostTabs,            // "/tabs"
  PostClaims,          // "/claims"
  PostRelayMode,       // "/relay-mode"
  PostBlackboard,      // "/blackboard"
  PostClaudeOnly,      // "/claude-only"
  PostRelayConfig,     // "/relay-config"
  PostDefaultLimits,   // "/limits/default"
  PostClaimsRelease,   // "/claims/release"
  PostTabEnv,          // /tabs/.../env
  PostMeta,            // /tabs/.../meta
  PostResize,          // /tabs/.../resize
  PostLimits,          // /tabs/.../limits
  PostRename,          // /tabs/.../rename
  PostStatus,          // /tabs/by-id/.../status
  PostFiles,           // /tabs/.../files
  PostLock,            // /tabs/by-id/.../lock
  PostNet,             // /tabs/by-id/.../net
  PostNetAllow,        // /tabs/by-id/.../net-allow
  PostSshAgent,        // /tabs/by-id/.../ssh-agent
  PostSchedule,        // /tabs/by-id/.../schedule
  PostRotateTokens,    // "/tabs/rotate-tokens"
  PostMasterTokenReset,// "/master-token/reset"
  PostBgColor,         // /tabs/by-id/.../bg-color
  PostBadge,           // /tabs/by-id/.../badge
  PostContext,         // /tabs/by-id/.../context
  PostInput,           // /tabs/.../input
  // DELETE
  DeleteTab,           // /tabs/<key> and /tabs/by-id/<id>
  Count_
};

inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(RouteId::Count_);

// The handler's name as the API's documentation calls it (e.g.
// "route_get_tabs").
std::string_view route_name(RouteId id);

// What a route handler gets: the accepted, parsed request (query and header
// facts, normalised path, body; a handler may move the body out), the
// context, and the connection facts.
struct RouteCall {
  ApiRequest& req;
  ApiContext& ctx;
  bool peer_is_loopback;
  // The connection's number, unique in the process (0: not known).
  std::uint64_t connection = 0;
  // A route that waits for its change's outcome calls it once the change
  // is queued or refused: the connection's later requests go on meanwhile.
  // May be empty.
  std::function<void()> queued = {};
};

// A route handler writes exactly one complete response through the writers.
// A handler that writes nothing, or throws, is answered 500.
using RouteHandler = std::function<void(ResponseWriter&, RouteCall&)>;

// Where a route that takes its body piece by piece puts the pieces.
class RouteBodyWriter {
 public:
  // Destroyed without finish(): the body did not arrive whole, and what was
  // stored is dropped.
  virtual ~RouteBodyWriter() = default;
  // The next piece, in order. False once writing has failed; finish() then
  // answers the failure.
  virtual bool write(std::string_view piece) = 0;
  // The whole body was given: writes exactly one complete response.
  virtual void finish(ResponseWriter& w) = 0;
};

// A route's form for a body taken piece by piece: called with the accepted
// request before its body (`req.body` empty), it either writes a complete
// response (a refusal) and returns null, or returns the writer the body
// goes to.
using StreamedRouteHandler = std::function<std::unique_ptr<RouteBodyWriter>(ResponseWriter&, RouteCall&)>;

// Static files served before any token check: writes the answer and returns
// true when the normalised path is one of the static paths (method GET, HEAD
// included), else returns false and writes nothing.
using StaticHandler = std::function<bool(ResponseWriter&, const ApiRequest&)>;

// Filled before the listeners start and only read afterwards, from many
// request threads at once.
class RouteTable {
 public:
  void set(RouteId id, RouteHandler handler) { slots_[static_cast<std::size_t>(id)] = std::move(handler); }
  const RouteHandler* get(RouteId id) const {
    const auto& h = slots_[static_cast<std::size_t>(id)];
    return h ? &h : nullptr;
  }
  // A route's form for a body taken piece by piece, beside its whole-body
  // form in the ordinary slot.
  void set_streamed(RouteId id, StreamedRouteHandler handler) {
    streamed_[static_cast<std::size_t>(id)] = std::move(handler);
  }
  const StreamedRouteHandler* get_streamed(RouteId id) const {
    const auto& h = streamed_[static_cast<std::size_t>(id)];
    return h ? &h : nullptr;
  }
  void set_static(StaticHandler handler) { static_ = std::move(handler); }
  const StaticHandler* static_handler() const { return static_ ? &static_ : nullptr; }

 private:
  std::array<RouteHandler, kRouteCount> slots_{};
  std::array<StreamedRouteHandler, kRouteCount> streamed_{};
  StaticHandler static_;
};

// What answers an accepted request: a route slot, one of the two answers the
// dispatcher writes itself, or nothing (the 404/405 fall-back).
enum class InlineRoute { None, Logs, Claims };
struct RouteMatch {
  std::optional<RouteId> route;
  InlineRoute inline_route = InlineRoute::None;
};

// The fixed sequence of comparisons on the exact method and the normalised
// path; the first rule that matches wins.
RouteMatch match_route(std::string_view method, std::string_view path);

// Whether the fall-back for an unmatched request is 405 (paths "/", "/tabs"
// and under "/tabs/") rather than 404.
bool fallback_is_method_not_allowed(std::string_view path);

}  // namespace quorvane::api
