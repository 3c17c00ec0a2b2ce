/*
 * Declares the command-line grammar for `gossip` and `backlog` and reads the matches back into
 * `GossipCli` and `BacklogCli`, following the same declare, match and convert pattern as the other
 * argument records. Typed options carry their defaults as text, which the reader converts back to
 * numbers.
 */
#include "cli/gossip_args.h"

#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {

constexpr double kDefaultTarget = 80.0;

// The --target default as the decimal text of the typed value, made once.
const std::string& target_default() {
  // `std::to_string(80.0)` gives "80.000000". Erasing after the last non-'0' leaves "80.", and
  // dropping the trailing dot leaves "80". A value of 80.5 would come out as "80.5".
  static const std::string text = [] {
    std::string s = std::to_string(kDefaultTarget);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }();
  return text;
}

}  // namespace

CommandDef GossipCli::declare_arguments(CommandDef cmd) {
  // `--peer` has no value kind, so it is kept as raw text and compared against endpoint labels and
  // ids.
  cmd.arg(ArgDef::option("peer", "peer").help_("Exchange with just this remote, by label or id"));
  cmd.arg(ArgDef::flag("pull_only", "pull-only").help_("Take their entries without offering ours"));
  cmd.arg(ArgDef::flag("quiet", "quiet").short_('q').help_("Say nothing unless something went wrong"));
  cmd.about_("Exchange blackboard entries with configured remotes (all of them by default)");
  cmd.after_help_("Safe to run on a timer: the merge is a set union, so repeats are free.");
  return cmd;
}

grammar::ParseResult<GossipCli> GossipCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  GossipCli g;
  g.peer = r.opt_text("peer");
  g.pull_only = r.flag("pull_only");
  // An error from reading `peer` or `pull_only` ends the conversion here, before `quiet` is read.
  if (r.error()) return *r.error();
  g.quiet = r.flag("quiet");
  return r.finish(g);
}

std::variant<GossipCli, int> GossipCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &GossipCli::from_arg_matches);
}

CommandDef BacklogCli::declare_arguments(CommandDef cmd) {
  // Each `--from` adds one command to the list, in the order given. `--from-file` works the same
  // way for paths.
  cmd.arg(ArgDef::repeatable("sources", "from").value("COMMAND").help_(
      "Run it; each stdout line is `id<TAB>title`. Repeatable"));
  cmd.arg(ArgDef::repeatable("files", "from-file").value("PATH").help_("Same format, read from a file. Repeatable"));
  // `--lcov` has no default, so `lcov` stays empty unless a path is given.
  cmd.arg(ArgDef::option("lcov", "lcov").value("PATH").help_(
      "Built-in source: worst-covered files plus a rotation of audits"));
  cmd.arg(ArgDef::option("target", "target")
              .value("PCT")
              .kind_of(ValueKind::F64)
              .default_(target_default())
              .help_("Coverage percentage worth aiming at"));
  cmd.arg(ArgDef::option("limit", "limit")
              .value("N")
              .kind_of(ValueKind::USize)
              .default_(std::to_string(5))
              .help_("Most coverage tasks to emit"));
  cmd.arg(ArgDef::option("min_lines", "min-lines")
              .value("N")
              .kind_of(ValueKind::U32)
              .default_(std::to_string(40))
              .help_("Ignore files smaller than this"));
  cmd.arg(ArgDef::option("audit_largest", "audit-largest")
              .value("N")
              .kind_of(ValueKind::USize)
              .default_(std::to_string(2))
              .help_("How many of the largest files to put up for audit"));
  // `root` has no parser default. When it is empty, the help says the cwd is used instead.
  cmd.arg(ArgDef::option("root", "root").value("DIR").kind_of(ValueKind::Path).help_(
      "Strip this prefix from LCOV paths. Defaults to the cwd"));
  cmd.arg(ArgDef::option("cooldown", "cooldown")
              .value("DAYS")
              .kind_of(ValueKind::U64)
              .default_(std::to_string(30))
              .help_("Skip candidates finished within this many days"));
  cmd.arg(ArgDef::flag("dry_run", "dry-run").help_("Show what would be announced, announce nothing"));
  cmd.about_("Announce work from any source");
  // The long description is set to empty text, so detailed help relies on `about_` and
  // `after_help_`.
  cmd.long_about_("");
  cmd.after_help_(
      "Announcing is idempotent: a candidate already open (or finished within\n"
      "--cooldown days) is skipped, so a source can emit its whole world every\n"
      "run and this can go on a timer.\n"
      "\n"
      "examples:\n"
      "  quorvane backlog --from 'rg -n \"TODO\" src | head -20'\n"
      "  cargo llvm-cov --lcov --output-path target/lcov.info && \\\n"
      "    quorvane backlog --lcov target/lcov.info");
  return cmd;
}

grammar::ParseResult<BacklogCli> BacklogCli::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  BacklogCli b;
  // A repeatable option that is never given yields an empty list.
  b.sources = r.list("sources");
  b.files = r.list("files");
  b.lcov = r.opt_text("lcov");
  b.target = r.f64("target");
  // Each typed read is checked straight away, so the first failed conversion is returned and later
  // fields are not read.
  if (r.error()) return *r.error();
  b.limit = r.u64("limit");
  if (r.error()) return *r.error();
  b.min_lines = r.u32("min_lines");
  if (r.error()) return *r.error();
  b.audit_largest = r.u64("audit_largest");
  if (r.error()) return *r.error();
  // `root` has no check of its own. An error it records is caught by the check after `cooldown`.
  b.root = r.opt_path("root");
  b.cooldown = r.u64("cooldown");
  if (r.error()) return *r.error();
  b.dry_run = r.flag("dry_run");
  return r.finish(b);
}

std::variant<BacklogCli, int> BacklogCli::parse_words(const std::vector<std::string>& words) {
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words,
                              &BacklogCli::from_arg_matches);
}

}  // namespace quorvane::cli
