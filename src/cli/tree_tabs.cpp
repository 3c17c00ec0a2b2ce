// Tab commands: create, close, rename, lock, resize, type into, read,
// diagnose, share, schedule and list tabs.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// One help string for every command whose first positional is a tab, so they all describe it the
// same way.
constexpr const char* kTabHelp = "Tab index or UUID";
}

// A required positional named tab with the given help; each command in this file except add and
// tabs takes it first.
ArgDef tab_positional(const std::string& help) { return ArgDef::positional("tab").require().help_(help); }

// A trailing argument named args that collects the remaining words; style in the benchmark file
// builds on it.
ArgDef pass_through_args(const std::string& help) { return ArgDef::trailing("args").help_(help); }

// Adds the full stop the about strings lack, then a blank line: extend("Close a tab", "More.")
// gives "Close a tab.\n\nMore.".
std::string extend(const std::string& about, const std::string& more) { return about + ".\n\n" + more; }

// Help text only: passed_to("x") yields "Passed straight through to `x`"; nothing here routes the
// call.
std::string passed_to(const std::string& routine) { return "Passed straight through to `" + routine + "`"; }

// Returns the tab command definitions in the order listed: add, close, rename, lock, unlock,
// resize, input, output, stats, share-link, schedule, tabs.
std::vector<CommandDef> tab_commands() {
  std::vector<CommandDef> out;

  // add is the one tab command keyed by a path rather than a tab; name is an optional second
  // positional.
  out.push_back(CommandDef("add")
                    .arg(ArgDef::positional("path").kind_of(ValueKind::Path).require().help_(
                        "Working directory for the new tab"))
                    .arg(ArgDef::positional("name").help_("Optional name (defaults to the basename of `<path>`)"))
                    .about_("Create a new tab rooted at `<path>`, optionally renamed"));

  out.push_back(CommandDef("close").arg(tab_positional(kTabHelp)).about_("Close a tab"));

  // rename needs both the tab and a new name, as two required positionals in that order.
  out.push_back(CommandDef("rename")
                    .arg(tab_positional(kTabHelp))
                    .arg(ArgDef::positional("name").require().help_("New name"))
                    .about_("Rename a tab"));

  // lock and unlock take only the tab; the input sources named in the about text are described
  // here, not handled here.
  out.push_back(CommandDef("lock")
                    .arg(tab_positional(kTabHelp))
                    .about_("Lock a tab — refuse every input source (API, GUI, share links)"));

  out.push_back(CommandDef("unlock").arg(tab_positional(kTabHelp)).about_("Unlock a previously locked tab"));

  {
    const std::string about = "Pin a tab's grid to a fixed size (or `--clear` to un-pin)";
    // cols and rows are each required unless --clear is given, and --clear conflicts with both, so
    // a call either pins both sizes or clears; the >= bounds appear only in the help text.
    out.push_back(
        CommandDef("resize")
            .arg(tab_positional(kTabHelp))
            .arg(ArgDef::option("cols", "cols")
                     .kind_of(ValueKind::U16)
                     .require_unless("clear")
                     .help_("Fixed column count (>= 2). Required unless `--clear`"))
            .arg(ArgDef::option("rows", "rows")
                     .kind_of(ValueKind::U16)
                     .require_unless("clear")
                     .help_("Fixed row count (>= 1). Required unless `--clear`"))
            .arg(ArgDef::flag("clear", "clear")
                     .conflict("cols")
                     .conflict("rows")
                     .help_("Un-pin — back to window-driven sizing"))
            .about_(about)
            .long_about_(extend(about,
                                "A tab's grid is shared by the desktop paint and the web viewer, so on a large "
                                "desktop window the viewer is oversized. Pinning fixes both to N×M (the desktop tab "
                                "renders letterboxed); `--clear` returns to window-driven sizing. Persisted across "
                                "restarts.")));
  }

  // text is one positional value; the escapes listed in the about string are described here, not
  // parsed here.
  out.push_back(CommandDef("input")
                    .arg(tab_positional(kTabHelp))
                    .arg(ArgDef::positional("text").require().help_(
                        "Keystrokes to send. No trailing newline added — pass `\\n` to run a command"))
                    .about_("Send keystrokes to a tab (`\\n` / `\\r` / `\\t` / `\\\\` escapes interpreted)"));

  // output takes only the tab and has no format options.
  out.push_back(
      CommandDef("output").arg(tab_positional(kTabHelp)).about_("Print the tab's current scrollback to stdout"));

  out.push_back(CommandDef("stats")
                    .arg(tab_positional(kTabHelp))
                    .arg(ArgDef::flag("json", "json").help_("Emit that tab's raw `/tabs` object as JSON instead of the table"))
                    .about_("Per-tab diagnostics (the desktop right-click \"Stats\" popup): uptime, CPU, power, "
                            "memory, agent tokens, connections, egress, net"));

  // --ro is the only flag in this file with a short form, -r.
  out.push_back(CommandDef("share-link")
                    .arg(tab_positional(kTabHelp))
                    .arg(ArgDef::flag("ro", "ro").short_('r').help_("Read-only share link (recipient cannot type)"))
                    .about_("Print a browser URL for the xterm.js viewer"));

  {
    const std::string about = "Off-hours auto-lock — OSM `opening_hours` rule + IANA timezone";
    // --clear conflicts with rule, and --tz declares its own conflict with --clear, so clearing
    // takes neither a rule nor a timezone.
    out.push_back(
        CommandDef("schedule")
            .arg(tab_positional(kTabHelp))
            .arg(ArgDef::positional("rule").help_(
                "OSM `opening_hours` rule (e.g. `Mo-Fr 09:00-18:00`, `Mo-Fr 09:00-12:30,13:30-18:00; PH off`, "
                "`24/7`). Required unless `--clear`"))
            .arg(ArgDef::option("tz", "tz").conflict("clear").help_(
                "IANA timezone name (e.g. `Europe/Paris`, `America/New_York`, `Asia/Tokyo`, `UTC`). Required "
                "unless `--clear`"))
            .arg(ArgDef::flag("clear", "clear")
                     .conflict("rule")
                     .help_("Drop the schedule on this tab — tab returns to always-open (unless still manually "
                            "locked)"))
            .about_(about)
            .long_about_(extend(
                about,
                "Set: `schedule <tab> \"Mo-Fr 09:00-18:00\" --tz Europe/Paris`. Clear: `schedule <tab> --clear`. "
                "Outside the rule's open windows every write (input, inbox upload, manual unlock) is refused with "
                "423; viewers see the lock reason in the `X-Tab-Locked- Reason: schedule` header.")));
  }

  // tabs takes no tab argument, only --json, and lists every tab.
  out.push_back(CommandDef("tabs")
                    .arg(ArgDef::flag("json", "json")
                             .help_("Dump the raw `/tabs` JSON instead of the formatted table — for scripts that "
                                    "want to consume the full payload"))
                    .about_("List tabs with their lock status (`open`, `locked (manual)`, `locked (schedule)`) — "
                            "quick read of the running headless's state without poking through the JSON API by "
                            "hand"));
  return out;
}

}  // namespace quorvane::cli::tree
