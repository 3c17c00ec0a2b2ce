// Agent commands: state reports, tab labels, briefs, hand-offs, the agent
// launcher and the watchdog.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

// Builds the agent family as fluent CommandDef chains. The braced blocks scope a local about so
// the same text serves as both the short help and, through extend, the first paragraph of the long
// help.
std::vector<CommandDef> agent_commands() {
  std::vector<CommandDef> out;
  {
    const std::string about = "Publish an agent state for the current tab";
    // The four states are named only in help; unlike claude-only's state, no one_of restricts the
    // word. Only plan declares the conflict with no_plan, which is enough to keep the two from
    // being given together.
    out.push_back(
        CommandDef("set-status")
            .arg(ArgDef::positional("state").require().help_("`idle`, `thinking`, `waiting`, or `error`"))
            .arg(ArgDef::option("label", "label").help_("Optional human-readable status label"))
            .arg(ArgDef::option("session", "session").help_("Durable agent session UUID"))
            .arg(ArgDef::option("kind", "kind").help_("Agent CLI kind (`vexlet`, `claude`, …)"))
            .arg(ArgDef::flag("plan", "plan").conflict("no_plan").help_("Agent is in plan / read-only mode"))
            .arg(ArgDef::flag("no_plan", "no-plan").help_("Agent is NOT in plan mode (clears the flag)"))
            .about_(about)
            .long_about_(extend(about,
                                "Used by Claude Code / vexlet-agent hooks. Silently no-ops outside a quorvane tab.")));
  }
  {
    const std::string about = "Label the current tab with what it's working on (PR/issue/task)";
    // A pass-through command: the grammar declares just the trailing args list, so --tab and
    // --clear, named in the long help, are read by cli::set_context::run and not declared here.
    out.push_back(CommandDef("set-context")
                      .arg(pass_through_args(passed_to("cli::set_context::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "Shows as a hover tooltip on the GUI tab name and on `/tabs`. `--tab <id>` "
                                          "targets another tab; `--clear` removes the label.")));
  }
  {
    const std::string about = "Attach a free-form durable label to a tab: `set-meta <key> <value>`";
    // The same shape as set-context; the key, value, --tab and --clear all reach
    // cli::set_meta::run as raw words.
    out.push_back(CommandDef("set-meta")
                      .arg(pass_through_args(passed_to("cli::set_meta::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "A small key/value map surfaced in `tabs --json` and on `/tabs`, for an "
                                          "orchestration layer to carry its own vocabulary (role, phase, …). Never "
                                          "reaches the PTY. `--tab <id>` targets another tab; `--clear` removes the "
                                          "key.")));
  }
  {
    const std::string about = "What a Claude session starting here would be told: `brief [--cwd <dir>]`";
    // --cwd and --list appear only in the texts; cli::brief::run parses them.
    out.push_back(CommandDef("brief")
                      .arg(pass_through_args(passed_to("cli::brief::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "The brief is assembled at session start and never shown again, so a "
                                          "wrong `baseDir` is invisible — the agent simply never mentions what you "
                                          "wrote. This prints the same text the hook injects. `--list` shows which "
                                          "files matched and from where.")));
  }
  // Only the event name is declared; the JSON read from stdin is not described to the grammar.
  out.push_back(CommandDef("claude-hook")
                    .arg(ArgDef::positional("event").require().help_("Event name (`session-start`, `pre-tool`, …)"))
                    .about_("Bridge a Claude Code hook event to set-status. Reads JSON from stdin"));
  // The words go to cli::delegate::run, so --new and --wait are that routine's options, not the
  // grammar's.
  out.push_back(CommandDef("dispatch")
                    .arg(pass_through_args(passed_to("cli::delegate::run")))
                    .about_("Hand work to another tab's agent (or a fresh `--new` tab) and optionally `--wait` for "
                            "it to go idle and report back"));
  {
    const std::string about = "Launch `claude` cleanly: clear the grid, then `exec claude ARGS…`";
    // The help is a literal instead of passed_to because the words are forwarded to the claude
    // program, not read by a routine.
    out.push_back(CommandDef("claude")
                      .arg(pass_through_args("Arguments forwarded verbatim to `claude` (e.g. `--resume <id>`)"))
                      .about_(about)
                      .long_about_(extend(about,
                                          "A no-fuss agent launcher — every argument passes through, so `quorvane "
                                          "claude --resume <id>` runs `claude --resume <id>` after wiping any "
                                          "previous run's leftover screen. Replaces the process so the tab's "
                                          "foreground job is `claude` itself.")));
  }
  // interval is declared as a U64 value with no default; the default of 5 appears only in the
  // help, so the scanning code must agree with it.
  out.push_back(CommandDef("brain")
                    .arg(ArgDef::flag("once", "once").help_("Scan once and exit (instead of looping forever)"))
                    .arg(ArgDef::option("interval", "interval").kind_of(ValueKind::U64).help_(
                        "Seconds between scans. Default 5"))
                    .about_("`⛑ brain` — watch every tab for known agent-failure signatures (Anthropic API "
                            "unreachable, 5xx, etc.) and auto-send `continue` to stuck agents. Best run as its own "
                            "tab"));
  return out;
}

}  // namespace quorvane::cli::tree
