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

int cmd_settings(Args) { return pending("settings"); }
int cmd_claude_only(Args) { return pending("claude-only"); }
int cmd_relay(const std::string&, const std::optional<std::string>&) { return pending("relay"); }
int cmd_set_font(Args) { return pending("set-font"); }
int cmd_log(Args) { return pending("log"); }
int cmd_env(const std::string&, const std::vector<std::string>&, bool, const std::optional<std::string>&) {
  return pending("env");
}
int style::run(Args) { return pending("style"); }

int logs::run(Args) { return pending("logs"); }


int work::fleet(Args) { return pending("fleet"); }
int gossip::run(Args) { return pending("gossip"); }
int backlog::run(Args) { return pending("backlog"); }
int delegate::run(Args) { return pending("dispatch"); }
int cmd_peers(bool) { return pending("peers"); }
int handoff_entry(Args) { return pending("handoff"); }
int parse_peek_args(Args) { return pending("peek"); }



}  // namespace quorvane::cli
