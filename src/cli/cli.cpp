/*
 * Builds the whole command definition of the executable and reads parsed matches back into a `Cli`
 * record. `build_command` starts from a definition named after the program. `declare_arguments`
 * adds the four global flags, then has `Command::declare_subcommands` gather every family's
 * subcommands and add them in the order of `kOrder`, and sets the version and about texts last.
 * `from_arg_matches` reads the four flags before it looks at any subcommand, so a flag error is
 * returned before a subcommand is parsed.
 */
#include "cli/cli.h"

#include <array>
#include <string_view>

#include "cli/grammar_reader.h"
#include "cli/tree.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;

namespace {

constexpr const char* kProgramName = "quorvane-headless";
constexpr const char* kAbout = "quorvane headless daemon + CLI";
constexpr const char* kLongAbout =
    "Run with no subcommand to start the daemon. Subcommands talk to a running daemon via its local HTTP API "
    "(token + URL discovered from env / the service's state directory).";
// The TLS implementation named in the hidden --check-crypto help.
constexpr const char* kTlsName = "OpenSSL";

// The tree's order of subcommands; each family declares its own.
constexpr std::array<std::string_view, 61> kOrder = {
    "add",       "close",      "rename",        "lock",          "unlock",      "limit",
    "resize",    "net-off",    "net-on",        "net-allow",     "net-stats",   "net-dns",
    "net-default", "ssh-agent", "input",        "output",        "stats",       "share-link",
    "claude-only", "relay",    "doctor",        "env",           "bg-color",    "settings",
    "set-font",  "set-status", "set-context",   "set-meta",      "logs",        "announce",
    "bid",       "award",      "take",          "done",          "wait",        "tasks",
    "brief",     "fleet",      "prune",         "gossip",        "backlog",     "style",
    "token",     "rotate-tokens", "reset-master-token", "claude-hook", "remote", "dispatch",
    "claude",    "brain",      "schedule",      "tabs",          "flags",       "log",
    "bench",     "bench-lag",  "peers",         "note",          "notes",       "handoff",
    "peek",
};

}  // namespace

CommandDef Command::declare_subcommands(CommandDef top) {
  std::vector<CommandDef> all;
  // Each family function is called afresh here, and its commands are moved into one flat list so
  // the ordering pass below can search them all together.
  for (auto family : {tree::tab_commands(), tree::isolation_commands(), tree::settings_commands(),
                      tree::agent_commands(), tree::market_commands(), tree::remote_commands(),
                      tree::style_bench_commands(), tree::peer_commands()})
    for (auto& c : family) all.push_back(std::move(c));
  // The order of `kOrder`, not the families' order, decides the order of subcommands. A command
  // whose name is not in `kOrder` is never added, and a name with no matching command is passed
  // over without error.
  for (auto name : kOrder)
    for (auto& c : all)
      if (c.name == name) {
        top.subcommand(std::move(c));
        // Stops at the first command with this name, so only that one is added for each entry of
        // `kOrder`.
        break;
      }
  return top;
}

CommandDef Cli::declare_arguments(CommandDef top) {
  top.arg(ArgDef::flag("read_only", "read-only")
              .make_global()
              .help_("Start the daemon in read-only mode (no state changes persisted). Only meaningful when no "
                     "subcommand is given"));
  // Marked hidden, so it does not show in help. Its help text is built at run time around
  // `kTlsName`.
  top.arg(ArgDef::flag("check_crypto", "check-crypto")
              .make_global()
              .hide()
              .help_(std::string("Probe that ") + kTlsName +
                     " + crypto provider build cleanly, then exit. Used by CI; no daemon work happens"));
  top.arg(ArgDef::flag("claude_only", "claude-only")
              .make_global()
              .help_("Start in forced Claude-only mode: every new tab launches `claude` in `auto` mode instead of a "
                     "shell (the right-click \"New bash tab\" item cancels it). GUI only"));
  top.arg(ArgDef::flag("relay", "relay")
              .make_global()
              .help_("Start in relay mode: claude tabs' Anthropic API calls are forwarded through the configured "
                     "remote quorvane (`relay_endpoint_id`)"));
  // The subcommands are added after the global flags.
  top = Command::declare_subcommands(std::move(top));
  // The version comes from the `QV_VERSION` macro, and the short and long about texts come from
  // the constants above.
  top.version_(QV_VERSION).about_(kAbout).long_about_(kLongAbout);
  return top;
}

CommandDef Cli::build_command() { return declare_arguments(CommandDef(kProgramName)); }

grammar::ParseResult<Cli> Cli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  Cli cli;
  cli.read_only = r.flag("read_only");
  cli.check_crypto = r.flag("check_crypto");
  cli.claude_only = r.flag("claude_only");
  cli.relay = r.flag("relay");
  // The reader's error is checked once, after all four flags are read, and is returned as the
  // whole parse result.
  if (r.error()) return *r.error();
  const std::string* name = m.subcommand_name();
  // A subcommand is parsed only when the matches name one and `Command` knows that name. Otherwise
  // `command` stays empty, which the record takes to mean run the daemon.
  if (name && Command::has_subcommand(*name)) {
    auto cmd = Command::from_arg_matches(m);
    // A subcommand parse error becomes the result, and the flags already read are dropped.
    if (!cmd) return std::move(cmd.error());
    cli.command = std::move(cmd).value();
  }
  return cli;
}

}  // namespace quorvane::cli
