#include "headless/api_routes.h"

namespace quorvane::headless {

void register_routes(api::RouteTable& table, const std::shared_ptr<SharedState>& shared) {
  (void)table;
  (void)shared;
}

}  // namespace quorvane::headless
