// Settings, mode and credential commands: claude-only, relay, doctor, env,
// bg-color, settings, set-font, logs, token, rotate-tokens,
// reset-master-token, flags, log.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// Names standing in three texts: the argument parser, the logging filter
// syntax with its conventional variable, and an example monospace family.
constexpr const char* kParserName = "the quorvane grammar";
// Spliced into log's argument help and about, while kLogFilterVar goes only into the about, next
// to QUORVANE_LOG.
constexpr const char* kLogSyntaxName = "`qvlog`";
constexpr const char* kLogFilterVar = "`QV_LOG`";
// Used only in set-font's --font help; the inner quotes show that a family name with spaces must
// be quoted.
constexpr const char* kFontExample = "`\"DejaVu Sans Mono\"`";
}  // namespace

// Builds the settings family in the order pushed; where a local about exists, extend reuses it as
// the first paragraph of the long help.
std::vector<CommandDef> settings_commands() {
  std::vector<CommandDef> out;

  {
    const std::string about = "Toggle forced Claude-only mode on the running instance (live, no restart)";
    // one_of restricts the state to on or off, and require makes the word mandatory.
    out.push_back(CommandDef("claude-only")
                      .arg(ArgDef::positional("state").one_of({"on", "off"}).require().help_(
                          "`on` to force claude tabs, `off` to restore shells"))
                      .about_(about)
                      .long_about_(extend(about,
                                          "`on` makes every new tab launch `claude` in `auto` mode instead of a "
                                          "shell; `off` restores normal shell tabs. Persists like the right-click "
                                          "menu toggle and the `--claude-only` launch flag. (Tab forcing is "
                                          "GUI-only; against a headless daemon this just records the flag.)")));
  }
  {
    const std::string about =
        "Configure relay mode: forward claude tabs' Anthropic API calls through the configured remote quorvane";
    // one_of fixes seven actions. arg is optional and its meaning depends on the action (a remote
    // label or id for via, on or off for egress), which the grammar does not check.
    out.push_back(
        CommandDef("relay")
            .arg(ArgDef::positional("action")
                     .one_of({"on", "off", "via", "egress", "status", "token", "push-credentials"})
                     .require()
                     .help_("`on`, `off`, `via`, `egress`, `status`, or `token`"))
            .arg(ArgDef::positional("arg").help_(
                "For `via`: endpoint label/id (or empty to clear). For `egress`: on|off"))
            .about_(about)
            .long_about_(extend(
                about,
                "`relay on|off` toggles the mode; `relay via <label|id>` picks the remote to relay through (`\"\"` "
                "clears); `relay egress on|off` makes this host the terminal hop to Anthropic; `relay status` "
                "prints the live config; `relay token` prints the relay-only credential a peer authenticates with; "
                "`relay push-credentials` repairs a proxy whose Claude login has been revoked, using this machine's "
                "own.")));
  }
  {
    const std::string about = "Check the relay chain end to end and name the fix for anything broken";
    // --fix is the command's only argument; without it doctor only reports.
    out.push_back(CommandDef("doctor")
                      .arg(ArgDef::flag("fix", "fix").help_(
                          "Repair what can be repaired without asking — currently, pre-approve the relay token in "
                          "Claude Code's API-key gate"))
                      .about_(about)
                      .long_about_(extend(about,
                                          "Three hops and four credentials, each of which fails with a message "
                                          "that is accurate about what happened and silent about which credential "
                                          "was wrong. This says which.")));
  }
  {
    const std::string about = "Set/unset/list env vars injected into tabs' PTYs (applies on next spawn)";
    // args is a positional list whose shape depends on the action. --global (-g) and --tab (-t)
    // conflict with each other, and neither is required in this declaration.
    out.push_back(
        CommandDef("env")
            .arg(ArgDef::positional("action").one_of({"set", "unset", "list"}).require().help_(
                "`set`, `unset`, or `list`"))
            .arg(ArgDef::positional_list("args").help_("`KEY=VALUE` for set, `KEY` for unset; empty for list"))
            .arg(ArgDef::flag("global", "global").short_('g').conflict("tab").help_(
                "Apply to the global map (all tabs) instead of a single tab"))
            .arg(ArgDef::option("tab", "tab").short_('t').conflict("global").help_("Tab index or UUID"))
            .about_(about)
            .long_about_(extend(about, "`env set KEY=VAL --global`, `env unset KEY --tab 3`, `env list --tab 3`.")));
  }
  {
    const std::string about = "Set the per-tab viewer background color (or the global default with `--global`)";
    // color is the single required positional. Making the tab an optional positional before it
    // would put an optional positional ahead of a required one, so --tab is an option that
    // require_unless and conflict tie to --global.
    out.push_back(
        CommandDef("bg-color")
            .arg(ArgDef::flag("global", "global").short_('g').conflict("tab").help_(
                "Apply to the global default in preferences.json instead of one tab"))
            .arg(ArgDef::option("tab", "tab")
                     .short_('t')
                     .require_unless("global")
                     .conflict("global")
                     .help_("Tab index or UUID. Required unless `--global`"))
            .arg(ArgDef::positional("color").require().help_(
                "Color as `#RRGGBB`, or `clear` to remove an existing override"))
            .about_(about)
            .long_about_(extend(about, std::string("Note: `--tab` is a flag (not a positional) so ") + kParserName +
                                           " can model the mutual exclusion with `--global` at parse time without "
                                           "falling foul of \"optional positional before required positional\".")));
  }
  // Every option is optional, so settings with none of them only shows, per its about. The >= 4
  // floor for columns and rows is stated in help, not declared; the U16 kind only bounds the
  // values to 16 bits.
  out.push_back(
      CommandDef("settings")
          .arg(ArgDef::option("api_addr", "api-addr").help_("`addr:port` for the plain HTTP API listener"))
          .arg(ArgDef::option("api_tls_addr", "api-tls-addr").help_("`addr:port` for the TLS API listener"))
          .arg(ArgDef::option("share_url_base", "share-url-base")
                   .help_("Public base URL for share links (empty string clears)"))
          .arg(ArgDef::option("pty_cols", "pty-cols")
                   .kind_of(ValueKind::U16)
                   .help_("Default PTY column count for new tabs (>= 4)"))
          .arg(ArgDef::option("pty_rows", "pty-rows")
                   .kind_of(ValueKind::U16)
                   .help_("Default PTY row count for new tabs (>= 4)"))
          .arg(ArgDef::option("bg_color", "bg-color").help_("Default tab background color (`#RRGGBB` or `clear`)"))
          .about_("Show or edit daemon settings (preferences.json)"));
  {
    const std::string about = "Set the GUI terminal font in preferences.json (restart to apply)";
    // --family is accepted as an alias of --font. --size is an F32 whose (0, 200] range and the
    // need for at least one option are stated in help, not declared.
    out.push_back(CommandDef("set-font")
                      .arg(ArgDef::option("font", "font").alias("family").help_(
                          std::string("Font family name (e.g. ") + kFontExample + ")"))
                      .arg(ArgDef::option("size", "size").kind_of(ValueKind::F32).help_(
                          "Font size in px, in the range (0, 200]"))
                      .about_(about)
                      .long_about_(extend(about, "At least one of `--font` / `--size` is required.")));
  }
  {
    const std::string about = "Tail the running daemon's log (`GET /logs`, loopback callers only)";
    // The long about separates this command, which reads a live instance's in-memory log, from
    // log, which configures the file logger for the next start.
    out.push_back(CommandDef("logs")
                      .arg(pass_through_args(passed_to("cli::logs::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "Distinct from `log <filter>`, which configures what the NEXT start "
                                          "writes to a file. This reads the in-memory ring of a live instance.")));
  }
  // Takes no arguments; token, rotate-tokens and reset-master-token are each declared with an
  // about alone.
  out.push_back(CommandDef("token").about_(
      "Print the master API token, so the local API can be called without locating the `api.token` state file"));
  // All outstanding share links stop working; the about says a new token is minted only on the
  // next share.
  out.push_back(CommandDef("rotate-tokens")
                    .about_("Revoke every tab's per-tab share tokens — all outstanding share links 401; a fresh "
                            "token is minted on the next share"));
  // Unlike rotate-tokens, this replaces the master token and writes the new one to api.token, so
  // every holder of the old token is cut off.
  out.push_back(CommandDef("reset-master-token")
                    .about_("Hot-swap the master API token. Every client/link carrying the old token 401s; the new "
                            "token is written to `api.token`"));
  // The help is a literal because the words are described by their shape, not by a routine name.
  out.push_back(
      CommandDef("flags")
          .arg(pass_through_args("`<name> <on|off|default>`, or empty to show all flags"))
          .about_("Toggle agent-instrumentation flags (persisted to flags.json, applied on next agent launch / "
                  "daemon restart) — so a systemd daemon needn't have env vars edited. `flags` shows all; `flags "
                  "frame-timing on`, `flags trace off`, `flags probe default`. Env vars still win when set"));
  // Each concatenation starts from a std::string, because adding two const char* values would not
  // compile; the constants above can then be joined with +.
  out.push_back(
      CommandDef("log")
          .arg(pass_through_args(std::string("`input` | `on` | `off` | a raw ") + kLogSyntaxName +
                                 " filter (may be several words). Omit to print the current filter + log paths"))
          .about_(std::string("Enable/disable the file logger from the shell (persisted, applied on next start). "
                              "`log input` traces every keystroke (IME included), `log off` disables, `log "
                              "<filter>` sets any ") +
                  kLogSyntaxName + " filter. Env vars (`QUORVANE_LOG` / " + kLogFilterVar + ") still win when set"));
  // The returned list keeps the order of the push_back calls above.
  return out;
}

}  // namespace quorvane::cli::tree
