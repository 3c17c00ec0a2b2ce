/*
 * Declares the argument grammar of four commands and turns parsed matches into their plain
 * structs. For each command, declare_arguments adds the arguments, help and about text to a
 * CommandDef. from_arg_matches reads each argument back through a FieldReader by the id it was
 * declared under. parse_words joins the two through grammar::parse_words and builds a fresh
 * CommandDef named by kDisplayName on every call. The ids in declare_arguments and
 * from_arg_matches must stay in step, so renaming one means renaming the other.
 */
#include "cli/agent_state_args.h"

#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// Help text shared by the --tab option of set-context and set-meta.
constexpr const char* kTabHelp = "Which tab; defaults to the caller's own (`_TAB_ID`)";
}

// Only `state` is required; each other argument is an option or a flag that may be absent.
CommandDef SetStatusCli::declare_arguments(CommandDef cmd) {
  cmd.arg(ArgDef::positional("state").require().help_("`idle`, `thinking`, `waiting`, `error`, …"));
  cmd.arg(ArgDef::option("label", "label").help_("Free-text label beside the state"));
  cmd.arg(ArgDef::option("session", "session").help_("The agent session this belongs to"));
  cmd.arg(ArgDef::option("kind", "kind").help_("Which agent (`claude`, `vexlet`, …)"));
  // The id `daemon` and the word `daemon` are the same here, as for most arguments;
  // from_arg_matches reads by the first, the user types the second.
  cmd.arg(ArgDef::flag("daemon", "daemon")
              .help_("A session-less daemon tab (`brain`-shaped: a `quorvane <verb>` run as its own tab) — restore "
                     "relaunches the verb instead of dropping to a shell. Announced by the daemon itself at "
                     "startup"));
  cmd.arg(ArgDef::flag("plan", "plan").help_("The agent is in plan mode"));
  // Marked as conflicting with `plan`; how passing both is reported is up to the grammar that
  // reads this definition, and the struct keeps both bools.
  cmd.arg(ArgDef::flag("no_plan", "no-plan").conflict("plan").help_("The agent is no longer in plan mode"));
  cmd.about_("Publish this tab's agent state, shown as the tab's LED");
  return cmd;
}

// Fills the struct field by field by declared id; what the caller receives is whatever finish
// makes of the filled struct.
grammar::ParseResult<SetStatusCli> SetStatusCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  SetStatusCli a;
  a.state = r.text("state");
  a.label = r.opt_text("label");
  a.session = r.opt_text("session");
  a.kind = r.opt_text("kind");
  a.daemon = r.flag("daemon");
  a.plan = r.flag("plan");
  a.no_plan = r.flag("no_plan");
  return r.finish(a);
}

// The int alternative is an exit code that callers return unchanged, as the run functions do with
// std::get_if<int>.
std::variant<SetStatusCli, int> SetStatusCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &SetStatusCli::from_arg_matches);
}

CommandDef SetContextCli::declare_arguments(CommandDef cmd) {
  // A trailing list, so every remaining word lands in `text`; the words stay separate here and are
  // joined with spaces later.
  cmd.arg(ArgDef::positional_list("text").values_trail().help_(
      "The context text. Several words are joined with spaces"));
  cmd.arg(ArgDef::option("tab", "tab").help_(kTabHelp));
  // No grammar rule ties --clear to the presence or absence of text; that pairing is left to
  // whoever uses the struct.
  cmd.arg(ArgDef::flag("clear", "clear").help_("Drop the tab's context instead of setting one"));
  cmd.about_("Declare what this tab is working on (PR/issue/task)");
  cmd.long_about_(
      "Declare what this tab is working on (PR/issue/task). Shows as a hover tooltip on the GUI tab name and on "
      "/tabs. Defaults to the current tab.");
  cmd.after_help_(
      "Examples:\n"
      "  quorvane set-context \"PR #482: fix the login redirect\"\n"
      "  quorvane set-context --clear");
  return cmd;
}

grammar::ParseResult<SetContextCli> SetContextCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  SetContextCli a;
  a.text = r.list("text");
  a.tab = r.opt_text("tab");
  a.clear = r.flag("clear");
  return r.finish(a);
}

std::variant<SetContextCli, int> SetContextCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &SetContextCli::from_arg_matches);
}

CommandDef SetMetaCli::declare_arguments(CommandDef cmd) {
  // Key and value share one list: the first word is the key and the rest are the value, so "role
  // reviewer" gives parts {role, reviewer}.
  cmd.arg(ArgDef::positional_list("parts").values_trail().help_(
      "The key, then its value. `<key>` alone is only valid with `--clear`"));
  cmd.arg(ArgDef::option("tab", "tab").help_(kTabHelp));
  cmd.arg(ArgDef::flag("clear", "clear").help_("Remove the key instead of setting it"));
  cmd.about_("Attach a free-form durable label to a tab");
  cmd.long_about_(
      "Attach a free-form durable label to a tab, surfaced in `tabs --json` and on GET /tabs. Keys are yours to "
      "choose ([a-z0-9_-]); several words of value are joined with spaces.");
  cmd.after_help_(
      "Examples:\n"
      "  quorvane set-meta role reviewer\n"
      "  quorvane set-meta project billing\n"
      "  quorvane set-meta role --clear");
  return cmd;
}

grammar::ParseResult<SetMetaCli> SetMetaCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  SetMetaCli a;
  a.parts = r.list("parts");
  a.tab = r.opt_text("tab");
  a.clear = r.flag("clear");
  return r.finish(a);
}

std::variant<SetMetaCli, int> SetMetaCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &SetMetaCli::from_arg_matches);
}

CommandDef BriefCli::declare_arguments(CommandDef cmd) {
  // Declared with the Path kind, which is why from_arg_matches reads it with opt_path.
  cmd.arg(ArgDef::option("cwd", "cwd").kind_of(ValueKind::Path).help_(
      "Where the session would start. Defaults to the current directory"));
  cmd.arg(ArgDef::flag("json", "json").help_("The exact `SessionStart` payload the hook prints"));
  // The only argument in this file with a short form, -l.
  cmd.arg(ArgDef::flag("list", "list").short_('l').help_("Show which brief files matched, and from where"));
  cmd.about_("Print what a Claude session starting in <dir> is told");
  // Printed after the help; the indented lines show a sample brief file with its front matter.
  cmd.after_help_(
      "Project briefs are .md files with front matter, read from:\n"
      "  ~/.config/quorvane/briefs/   and   /etc/quorvane/briefs/\n"
      "\n"
      "---\n"
      "  baseDir: /mnt/clients/ABCD\n"
      "  ---\n"
      "  Client ABCD: PHP 7.4. Deploys are manual — never push to production.");
  return cmd;
}

grammar::ParseResult<BriefCli> BriefCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  BriefCli a;
  // Left empty when --cwd is absent; the help text names the current directory as the fallback.
  a.cwd = r.opt_path("cwd");
  a.json = r.flag("json");
  a.list = r.flag("list");
  return r.finish(a);
}

std::variant<BriefCli, int> BriefCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &BriefCli::from_arg_matches);
}

}  // namespace quorvane::cli
