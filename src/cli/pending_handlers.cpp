// Command bodies whose families are not built yet: each says so in one line
// on standard error and fails. A family that lands removes its entries here
// and defines them in its own file.
#include <string>

#include "cli/client_handlers.h"

namespace quorvane::cli {

namespace {
constexpr std::string_view kPending = ": not available in this build yet";

int pending(std::string_view name) {
  write_err(std::string(name) + std::string(kPending) + "\n");
  return 1;
}
}  // namespace

int cmd_net_stats(const std::optional<std::string>&) { return pending("net-stats"); }
int cmd_net_dns(const std::optional<std::string>&, bool) { return pending("net-dns"); }

int work::fleet(Args) { return pending("fleet"); }
int gossip::run(Args) { return pending("gossip"); }
int backlog::run(Args) { return pending("backlog"); }
int delegate::run(Args) { return pending("dispatch"); }
int cmd_peers(bool) { return pending("peers"); }
int handoff_entry(Args) { return pending("handoff"); }
int parse_peek_args(Args) { return pending("peek"); }



}  // namespace quorvane::cli
