#include "cli/brain_args.h"

#include "cli/brain_tuning.h"
#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;

namespace {
constexpr const char* kAbout = "Watch Claude tabs for known failure signatures and nudge them";
constexpr const char* kDeclaredLongAbout =
    "`quorvane brain [--once] [--interval SECS]`\n\nThe long help is built at runtime because it quotes the tuning "
    "constants; a hand-written copy would drift from them the first time one changed.";
}  // namespace

std::string brain::long_help() {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "Sends `continue` and a carriage return to a tab whose agent looks stuck. A tab is nudged only when its "
         "screen has been frozen for " +
         n(kFrozenSecs) + " seconds, and only once per frozen screen. " + n(kSignatureCount) +
         " known failure signatures are matched. A connectivity probe of " + n(kProbeServiceCount) +
         " public check services gates every send. At most " + n(kMaxSendsPerTick) +
         " send goes out per tick. Repeat nudges for the same error back off exponentially from " +
         n(kBackoffMinSecs) + " to " + n(kBackoffMaxSecs) + " seconds. When more than " +
         n(kCapacityStuckThreshold) +
         " eligible tabs are stuck on an upstream capacity error, sends drop to one every " +
         n(kCapacitySendEverySecs) + " seconds. Each tick scans for at most " + n(kTickBudgetSecs) +
         " seconds and resumes where it stopped.";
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
  if (r.error()) return *r.error();
  b.interval = r.u64("interval");
  return r.finish(b);
}

std::variant<BrainCli, int> BrainCli::parse_words(const std::vector<std::string>& words) {
  const auto build = [] {
    CommandDef cmd = declare_arguments(CommandDef(kDisplayName));
    cmd.long_about_(brain::long_help());
    return cmd;
  };
  return grammar::parse_words(build, words, &BrainCli::from_arg_matches);
}

}  // namespace quorvane::cli
