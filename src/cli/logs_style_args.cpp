/*
 * Declares the words of `logs` and `style` and reads a match into LogsArgs or StyleArgs. For each
 * type, declare_arguments fills a CommandDef and from_arg_matches reads it through a FieldReader.
 * parse_words joins the two through grammar::parse_words, giving back the record or the exit code
 * once the message is printed.
 */
#include "cli/logs_style_args.h"

#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

CommandDef LogsArgs::declare_arguments(CommandDef cmd) {
  // No default is declared, so an absent --lines reaches the record as an empty optional.
  cmd.arg(ArgDef::option("lines", "lines").short_('n').kind_of(ValueKind::U64).help_("How many records to show"));
  cmd.arg(ArgDef::flag("json", "json").help_("Emit the raw records instead of the human view"));
  cmd.about_("Tail the running daemon's recent log records (INFO and above)");
  cmd.after_help_(
      "Reads GET /logs, which only answers callers on 127.0.0.1 — to read a\n"
      "remote instance's log, run this on that host.\n"
      "See `quorvane log <filter>` to change what gets logged.");
  return cmd;
}

grammar::ParseResult<LogsArgs> LogsArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  LogsArgs a;
  a.lines = r.opt_u64("lines");
  // flag() is a required read: if the match holds no value for "json", finish() returns a
  // missing-required error instead of the record.
  a.json = r.flag("json");
  return r.finish(a);
}

std::variant<LogsArgs, int> LogsArgs::parse_words(const std::vector<std::string>& words) {
  // The lambda builds the command afresh on each call; grammar::parse_words calls it once to match
  // and again to format a read error with its usage.
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &LogsArgs::from_arg_matches);
}

CommandDef StyleArgs::declare_arguments(CommandDef cmd) {
  // --folder is declared in conflict with --tab; it is the only conflict declared here.
  cmd.arg(ArgDef::option("folder", "folder").short_('f').conflict("tab").help_(
      "Style every tab whose cwd is inside this directory"));
  cmd.arg(ArgDef::option("tab", "tab").short_('t').help_("Style one tab, by index or uuid"));
  // --color is plain text at parse time; this declaration does not check the "#RRGGBB" or "clear"
  // form.
  cmd.arg(ArgDef::option("color", "color").short_('c').help_("`#RRGGBB`, or `clear` to drop it"));
  cmd.arg(ArgDef::option("badge", "badge").short_('b').help_("Short badge text, or `clear` to drop it"));
  cmd.arg(ArgDef::flag("clear", "clear").help_("Remove the rule or override entirely"));
  cmd.arg(ArgDef::flag("list", "list").short_('l').help_("Show the configured folder rules"));
  cmd.about_("Colour and badge tabs, by folder rule or per tab");
  cmd.after_help_(
      "A folder rule styles every tab whose cwd is inside it (longest match wins),\n"
      "so tabs opened in a project — including with Ctrl+Shift+T — pick it up.\n"
      "A per-tab override wins over the folder rule.\n"
      "\n"
      "Examples:\n"
      "  quorvane style --folder <dir> [--color #RRGGBB] [--badge TXT]\n"
      "  quorvane style --folder <dir> --clear\n"
      "  quorvane style --tab <idx-or-uuid> [--color #RRGGBB|clear] [--badge TXT|clear]\n"
      "  quorvane style --list");
  return cmd;
}

grammar::ParseResult<StyleArgs> StyleArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  StyleArgs a;
  // Options are read as text, so a literal "clear" arrives unchanged in color or badge.
  a.folder = r.opt_text("folder");
  a.tab = r.opt_text("tab");
  a.color = r.opt_text("color");
  a.badge = r.opt_text("badge");
  a.clear = r.flag("clear");
  a.list = r.flag("list");
  return r.finish(a);
}

std::variant<StyleArgs, int> StyleArgs::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &StyleArgs::from_arg_matches);
}

}  // namespace quorvane::cli
