/*
 * Defines the brain command's grammar and reads parsed matches into a BrainCli. declare_arguments
 * registers a --once flag and an --interval option taking an integer of at least 1, with a default
 * of kDefaultIntervalSecs. parse_words builds that definition, replaces the declared long about
 * with long_help, and runs the shared grammar parse with from_arg_matches as the reader. long_help
 * assembles its text at run time from the tuning constants.
 */
#include "cli/brain_args.h"

#include "cli/brain_tuning.h"
#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;

namespace {
constexpr const char* kAbout = "Watch Claude tabs for known failure signatures and nudge them";
// parse_words replaces this with long_help, so this text is not shown on that path.
constexpr const char* kDeclaredLongAbout =
    "`quorvane brain [--once] [--interval SECS]`\n\nThe long help is built at runtime because it quotes the tuning "
    "constants; a hand-written copy would drift from them the first time one changed.";
}  // namespace

std::string brain::long_help() {
  // Turns a constant into decimal text for concatenation; for example, kFrozenSecs gives "FROZEN
  // for 20s".
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "Watches every Claude tab for known agent-failure signatures and\n"
         "sends `continue\\r` to the matching tab. A tab is nudged only when\n"
         "its screen has been FROZEN for " +
         n(kFrozenSecs) +
         "s (so an actively-working\n"
         "or auto-retrying agent — whose output is still moving — is never\n"
         "interrupted), and only ONCE per frozen screen (re-nudges wait for\n"
         "the output to change first).\n"
         "Patterns: " +
         n(kSignatureCount) +
         " known signatures (Anthropic API connectivity).\n"
         "Connectivity probe (connectivitycheck.gstatic.com/generate_204 or 1.1.1.1/cdn-cgi/trace) gates\n"
         "every send; offline → suppress, retry on next tick when back online.\n"
         "Round-robin: at most one send per tick across all eligible tabs.\n"
         "Repeat nudges for the SAME error back off exponentially, " +
         n(kBackoffMinSecs) + "s → " + n(kBackoffMaxSecs) +
         "s.\n"
         "When more than " +
         n(kCapacityStuckThreshold) +
         " eligible tabs are stuck on an Anthropic capacity\n"
         "error (529 / 503 / 5xx / rate-limited) the fleet is capped upstream,\n"
         "so sends drop to one every " +
         n(kCapacitySendEverySecs) +
         "s until it recovers — spaced, never\n"
         "silent. Each tick scans for at most " +
         n(kTickBudgetSecs) +
         "s and resumes where it\n"
         "stopped, so a large fleet can't outrun the poll interval.";
}

CommandDef BrainCli::declare_arguments(CommandDef cmd) {
  cmd.about_(kAbout).long_about_(kDeclaredLongAbout);
  cmd.arg(ArgDef::flag("once", "once").help_("One tick, then exit"));
  cmd.arg(ArgDef::option("interval", "interval")
              .value("SECS")
              .kind_of(grammar::ValueKind::U64Min1)
              .default_(std::to_string(brain::kDefaultIntervalSecs))
              .help_("Seconds between ticks"));
  return cmd;
}

grammar::ParseResult<BrainCli> BrainCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  BrainCli b;
  b.once = r.flag("once");
  // Stops before reading interval once the reader has recorded an error.
  if (r.error()) return *r.error();
  b.interval = r.u64("interval");
  // finish yields the record, or the error the reader collected.
  return r.finish(b);
}

std::variant<BrainCli, int> BrainCli::parse_words(const std::vector<std::string>& words) {
  // The definition is built inside a lambda handed to the grammar parser; setting the long about
  // after declare_arguments overrides kDeclaredLongAbout.
  const auto build = [] {
    CommandDef cmd = declare_arguments(CommandDef(kDisplayName));
    cmd.long_about_(brain::long_help());
    return cmd;
  };
  return grammar::parse_words(build, words, &BrainCli::from_arg_matches);
}

}  // namespace quorvane::cli
