// Limit, network and SSH-agent commands: per-tab isolation and metering.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// Help for the required tab argument that tab_positional builds for net-off, net-on, net-allow and
// ssh-agent.
constexpr const char* kTabHelp = "Tab index or UUID";
// Help for the optional tab positionals of net-stats and net-dns, where leaving the tab out covers
// every tab.
constexpr const char* kOptionalTabHelp = "Tab index or UUID. Omit for all tabs";
// The two examples of the --domain help: Anthropic's model API host, and a
// wildcard over an example domain.
constexpr const char* kDomainHelp =
    "Domain suffix to allow (e.g. `api.anthropic.com`, `*.example.com`). Repeatable";
}  // namespace

// Builds the isolation family, one CommandDef chain per command, in the order they are pushed.
std::vector<CommandDef> isolation_commands() {
  std::vector<CommandDef> out;

  // The tab is required unless --all is given and conflicts with it, so the target is either one
  // tab or the global default. --memory stays a plain string so unit forms like 8G reach the
  // command as written. --cpu is a percent of one core, so 250 means two and a half cores. --clear
  // conflicts with each of the three axes because it lifts them all.
  out.push_back(
      CommandDef("limit")
          .arg(ArgDef::positional("tab").require_unless("all").conflict("all").help_(
              "Tab index or UUID. Omit when using `--all`"))
          .arg(ArgDef::flag("all", "all").help_(
              "Apply as the GLOBAL default instead of to one tab: every current tab without its own cap is "
              "recapped now, and every future tab inherits it (persisted to preferences.json; no restart needed)"))
          .arg(ArgDef::option("memory", "memory").help_("Memory ceiling (`memory.max`): bytes or K/M/G/T, e.g. `8G`"))
          .arg(ArgDef::option("cpu", "cpu").kind_of(ValueKind::U32).help_(
              "CPU ceiling as a percent of one core: `100` = one core, `250` = 2.5"))
          .arg(ArgDef::option("tasks", "tasks").kind_of(ValueKind::U64).help_(
              "Max tasks (processes + threads) in the tab's tree (`pids.max`)"))
          .arg(ArgDef::flag("clear", "clear")
                   .conflict("memory")
                   .conflict("cpu")
                   .conflict("tasks")
                   .help_("Lift every limit (back to unlimited)"))
          .about_("Cap a tab's resources (cgroup v2): RAM, CPU, and process count. Flags set one axis each; unset "
                  "axes keep their current value. `--clear` lifts every limit. Applied live on the next drain tick "
                  "— no respawn. Linux + a delegated cgroup subtree only (see docs/per-tab-limits.md)"));

  // net-off and net-on take only the tab; their effect is a respawn of the tab's shell, per their
  // abouts.
  out.push_back(CommandDef("net-off")
                    .arg(tab_positional(kTabHelp))
                    .about_("Cut a tab's internet — respawn its shell inside a bubblewrap network namespace "
                            "(loopback only). Needs `bubblewrap` installed"));

  out.push_back(CommandDef("net-on")
                    .arg(tab_positional(kTabHelp))
                    .about_("Restore a tab's internet — respawn its shell without the netns jail"));

  // The three entry lists are each repeatable and may be mixed. --add and --remove each conflict
  // with the other and with --clear, so at most one of the three modes is chosen; --clear declares
  // no conflicts of its own.
  out.push_back(
      CommandDef("net-allow")
          .arg(tab_positional(kTabHelp))
          .arg(ArgDef::repeatable("presets", "preset").help_("Preset id (`claude-code`, `cloudflare`). Repeatable"))
          .arg(ArgDef::repeatable("domains", "domain").help_(kDomainHelp))
          .arg(ArgDef::repeatable("cidrs", "cidr").help_("CIDR / IP to allow (e.g. `104.16.0.0/13`). Repeatable"))
          .arg(ArgDef::flag("add", "add")
                   .conflict("remove")
                   .conflict("clear")
                   .help_("Add the given entries to the tab's CURRENT allowlist (merge)"))
          .arg(ArgDef::flag("remove", "remove")
                   .conflict("add")
                   .conflict("clear")
                   .help_("Remove the given entries from the tab's current allowlist"))
          .arg(ArgDef::flag("clear", "clear").help_("Clear the allowlist (tab returns to unrestricted internet)"))
          .about_("Restrict a tab to an allowlist of destinations, enforced by per-tab nftables. Repeat "
                  "`--preset`/`--domain`/`--cidr` to add entries; `--clear` removes the allowlist (tab returns to "
                  "unrestricted)"));

  // The tab is not required, so net-stats with no argument reports every tab.
  out.push_back(CommandDef("net-stats")
                    .arg(ArgDef::positional("tab").help_(kOptionalTabHelp))
                    .about_("Show per-tab network metering (connections + egress bytes). Optional tab index/UUID to "
                            "show just one"));

  // --denied only narrows the output to refused queries; the tab stays optional as in net-stats.
  out.push_back(
      CommandDef("net-dns")
          .arg(ArgDef::positional("tab").help_(kOptionalTabHelp))
          .arg(ArgDef::flag("denied", "denied").help_(
              "Show only DENIED queries (what a tab tried to reach and couldn't)"))
          .about_("Show a domain-allowlist tab's resolver DNS log (allowed + DENIED queries with resolved IPs). "
                  "Optional tab index/UUID"));

  // The same three lists and --clear as net-allow but without help strings and without --add or
  // --remove; the about sends the reader to net-allow for their meaning.
  out.push_back(CommandDef("net-default")
                    .arg(ArgDef::repeatable("presets", "preset"))
                    .arg(ArgDef::repeatable("domains", "domain"))
                    .arg(ArgDef::repeatable("cidrs", "cidr"))
                    .arg(ArgDef::flag("clear", "clear"))
                    .about_("Set the default allowlist applied to NEW tabs (written to preferences.json; applies to "
                            "tabs created after the daemon restarts). `--clear` removes the default. Same flags as "
                            "`net-allow`"));

  // --key conflicts with --off, so a single call cannot both load a key and disable the agent. The
  // key path is a plain option, not a Path kind, since it names a file on the daemon host.
  out.push_back(
      CommandDef("ssh-agent")
          .arg(tab_positional(kTabHelp))
          .arg(ArgDef::option("key", "key").conflict("off").help_(
              "Passphrase-less private key to auto-load at spawn (path on the daemon host / inside its mount "
              "namespace)"))
          .arg(ArgDef::flag("off", "off").help_("Disable the tab's ssh-agent and reap it"))
          .about_("Give a tab its own ssh-agent — respawn its shell with a dedicated `SSH_AUTH_SOCK` so it holds a "
                  "different SSH identity (or none) from other tabs. `--key PATH` auto-loads a passphrase-less key; "
                  "`--off` disables the agent (and reaps it). Encrypted keys: `ssh-add` in the tab"));
  return out;
}

}  // namespace quorvane::cli::tree
