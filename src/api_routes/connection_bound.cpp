#include "api_routes/connection_bound.h"

#include <fmt/format.h>

#include "daemon_state/shared_state.h"
#include "lib/log_repeats.h"

namespace quorvane::api_routes {

void refuse_connection_full(api::ResponseWriter& w) {
  lib::warn_repeated(kQueueLogTarget, kConnectionFullKind,
                     fmt::format(fmt::runtime(kConnectionFullLog), daemon_state::kConnectionQueueFull));
  api::write_json_error(w, 503, daemon_state::kConnectionQueueFull);
}

}  // namespace quorvane::api_routes
