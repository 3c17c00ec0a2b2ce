// The client command bodies that the runner and the shared dispatch table
// call, with their final signatures. Bodies taking `Args` parse the words
// after the command name themselves; the others take the typed fields of
// their `Command` variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client_io.h"

namespace quorvane::cli {

// Tab list and tab work.
int cmd_add(Args args);
int cmd_close(Args args);
int cmd_input(Args args);
int cmd_tabs(Args args);
int parse_stats_args(Args args);
int cmd_output(Args args);
int cmd_rename(Args args);
int cmd_resize(const std::string& tab, std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows,
               bool clear);

// Agent status and metadata.
int cmd_set_status(Args args);
namespace set_meta {
int run(Args args);
}

// Locks and schedules; `name` is the command's own name for its messages.
int cmd_lock(Args args, bool lock, std::string_view name);
int cmd_schedule(Args args);

// Network switch, allowlists and reports.
int cmd_net_toggle(Args args, bool cut, std::string_view name);
int cmd_net_allow(const std::string& tab, const std::vector<std::string>& presets,
                  const std::vector<std::string>& domains, const std::vector<std::string>& cidrs, bool add,
                  bool remove, bool clear);
int cmd_net_default(const std::vector<std::string>& presets, const std::vector<std::string>& domains,
                    const std::vector<std::string>& cidrs, bool clear);
int cmd_net_stats(const std::optional<std::string>& tab);
int cmd_net_dns(const std::optional<std::string>& tab, bool denied);

// Resource limits.
int cmd_limit(const std::string& tab, const std::optional<std::string>& memory, std::optional<std::uint32_t> cpu,
              std::optional<std::uint64_t> tasks, bool clear);
int cmd_limit_default(const std::optional<std::string>& memory, std::optional<std::uint32_t> cpu,
                      std::optional<std::uint64_t> tasks, bool clear);
int parse_limit_args(Args args);

// SSH agent, share links, settings, relay, fonts, logging, tokens, env,
// styles, colours.
int cmd_ssh_agent(const std::string& tab, const std::optional<std::string>& key, bool off);
int cmd_share_link(Args args);
// The port a share link names: the digits after the base URL's last ":" (cut
// at the first "/"), 7890 when there are none or they do not make a port.
std::uint16_t share_link_port(std::string_view base_url);
int cmd_settings(Args args);
int cmd_claude_only(Args args);
int cmd_relay(const std::string& action, const std::optional<std::string>& arg);
int cmd_set_font(Args args);
int cmd_log(Args args);
int cmd_token(Args args);
int cmd_rotate_tokens(Args args);
int cmd_reset_master_token(Args args);
int cmd_env(const std::string& action, const std::vector<std::string>& args, bool global,
            const std::optional<std::string>& tab);
namespace style {
int run(Args args);
}
int cmd_bg_color(Args args);

// Task wait, logs, benchmarks.
namespace await_task {
int run(Args args);
}
namespace logs {
int run(Args args);
}
int cmd_bench_lag(const std::string& url, std::size_t samples);
int parse_bench_lag_args(Args args);

// Agent integration.
int claude_hook_entry(Args args);
namespace set_context {
int run(Args args);
}
namespace brief {
int run(Args args);
}
int cmd_brain(Args args);
int cmd_flags(Args args);
// Replaces the process with `claude`; returns only when that failed.
int cmd_claude(Args args);

// Fleet coordination.
namespace work {
int announce(Args args);
int bid(Args args);
int award(Args args);
int take(Args args);
int done(Args args);
int fleet(Args args);
void tasks(Args args);
}  // namespace work
namespace prune {
int run(Args args);
}
namespace gossip {
int run(Args args);
}
namespace backlog {
int run(Args args);
}
namespace delegate {
int run(Args args);
}
int cmd_peers(bool all);
int cmd_note(Args args);
int parse_notes_args(Args args);
int handoff_entry(Args args);
int parse_peek_args(Args args);

// Remote endpoints.
namespace remote {
int run(Args args);
}
int cmd_doctor(bool fix);

}  // namespace quorvane::cli
