/*
 * Declares the command-line grammar for `take`, `wait` and `prune`, and reads the matched words
 * back into their records. Each record's `parse_words` gives `grammar::parse_words` a builder for
 * a fresh tree under the record's display name, together with the words and `from_arg_matches` as
 * the converter. The `int` side of the returned variant is the exit code when parsing stopped
 * early. `declare_arguments` and `from_arg_matches` must use the same field keys, such as "ttl" or
 * "older_than_days", because the reader looks matches up by those keys.
 */
#include "cli/fleet_args.h"

#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// These agree with the field initializers in fleet_args.h, so a record gets the same value whether
// it is built directly or parsed without the option.
constexpr std::uint64_t kDefaultTtlSecs = 900;
constexpr std::uint64_t kDefaultOlderThanDays = 14;

// Parser defaults, as decimal texts made once per process.
const std::string& ttl_default() {
  // A function-local static is built on first use and lives for the process, so the returned
  // reference stays valid. Defaults are passed as text, for example "900".
  static const std::string text = std::to_string(kDefaultTtlSecs);
  return text;
}
const std::string& older_than_default() {
  static const std::string text = std::to_string(kDefaultOlderThanDays);
  return text;
}
}  // namespace

CommandDef TakeArgs::declare_arguments(CommandDef cmd) {
  // When `--ttl` is omitted the parser supplies "900", so `r.u64("ttl")` always has a value to
  // convert.
  cmd.arg(ArgDef::option("ttl", "ttl")
              .value("SECONDS")
              .kind_of(ValueKind::U64)
              .default_(ttl_default())
              .help_("How long the lease is held before it can be reclaimed"));
  cmd.arg(ArgDef::flag("dry_run", "dry-run").help_("Show which task would be taken, without taking it"));
  cmd.about_("Lease the best open task for this agent");
  cmd.long_about_(
      "`take [--ttl <seconds>] [--dry-run]` — lease the best open task for me.\n\nExit 0 with the task printed when "
      "something was taken, 3 when the board has nothing free (a distinct code so a polling loop can tell \"idle\" "
      "from \"broken\"), 1 on failure.");
  cmd.after_help_("Exit 3 when nothing is free, so a polling loop can tell idle from broken.");
  return cmd;
}

grammar::ParseResult<TakeArgs> TakeArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  TakeArgs a;
  a.ttl = r.u64("ttl");
  a.dry_run = r.flag("dry_run");
  return r.finish(a);
}

std::variant<TakeArgs, int> TakeArgs::parse_words(const std::vector<std::string>& words) {
  // The builder is called by `grammar::parse_words`, so every parse and help rendering gets its
  // own newly built tree.
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &TakeArgs::from_arg_matches);
}

CommandDef WaitArgs::declare_arguments(CommandDef cmd) {
  // `require()` makes a call with no task ids a usage error at the grammar level, before any board
  // is read.
  cmd.arg(ArgDef::positional_list("ids").require().help_("The tasks to wait for"));
  // There is no default, so an omitted `--timeout` stays distinct from `--timeout 0`. The first
  // means wait indefinitely and the second means check once and exit.
  cmd.arg(ArgDef::option("timeout_s", "timeout")
              .short_('t')
              .value("SECONDS")
              .kind_of(ValueKind::U64)
              .help_("Seconds to wait. `0` doesn't block at all — check and exit (a status probe). Omitted means "
                     "wait indefinitely"));
  cmd.arg(ArgDef::flag("any", "any").help_("Return as soon as ONE finishes, rather than all"));
  cmd.arg(ArgDef::flag("quiet", "quiet").short_('q').help_("Say nothing; report through the exit code alone"));
  cmd.about_("Block until the named tasks finish");
  cmd.after_help_(
      "Exit codes:\n"
      "  0  all finished ok        2  usage error        4  unknown task\n"
      "  1  one or more failed     3  still running at the timeout\n"
      "\n"
      "Cheap enough to run many at once: it reads the board, it does not hold\n"
      "a connection.");
  return cmd;
}

grammar::ParseResult<WaitArgs> WaitArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  WaitArgs a;
  a.ids = r.list("ids");
  // `opt_u64` keeps "not given" as an empty optional rather than folding it into 0, which carries
  // the distinction `timeout_s` needs.
  a.timeout_s = r.opt_u64("timeout_s");
  a.any = r.flag("any");
  a.quiet = r.flag("quiet");
  return r.finish(a);
}

std::variant<WaitArgs, int> WaitArgs::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &WaitArgs::from_arg_matches);
}

CommandDef PruneArgs::declare_arguments(CommandDef cmd) {
  // When `--older-than` is omitted the parser supplies "14", so `older_than_days` reads 14.
  cmd.arg(ArgDef::option("older_than_days", "older-than")
              .value("DAYS")
              .kind_of(ValueKind::U64)
              .default_(older_than_default())
              .help_("Drop finished tasks quiet for at least this many days"));
  cmd.arg(ArgDef::flag("notes", "notes").help_("Also drop plain notes older than the same cutoff"));
  cmd.arg(ArgDef::flag("all_done", "all-done").help_("Ignore the age cutoff: every finished task goes"));
  // Of the three commands here, only `prune` gives `--dry-run` the short form `-n`.
  cmd.arg(ArgDef::flag("dry_run", "dry-run").short_('n').help_("Report what would go, write nothing"));
  cmd.about_("Compact the blackboard by dropping entries for finished, quiet tasks");
  cmd.after_help_(
      "Never drops open, bidding or awarded tasks — that is live state.\n"
      "Removal cannot be gossiped: a peer that still has an entry will send\n"
      "it back. Prune each host, or expect history to return.");
  return cmd;
}

grammar::ParseResult<PruneArgs> PruneArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  PruneArgs a;
  a.older_than_days = r.u64("older_than_days");
  a.notes = r.flag("notes");
  a.all_done = r.flag("all_done");
  a.dry_run = r.flag("dry_run");
  return r.finish(a);
}

std::variant<PruneArgs, int> PruneArgs::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &PruneArgs::from_arg_matches);
}

}  // namespace quorvane::cli
