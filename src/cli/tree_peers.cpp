// Peer-tab and note commands: peers, note, notes, handoff, peek.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// Help for the required tab positional of handoff and peek, which accepts a tab name as well as an
// index or UUID.
constexpr const char* kTargetTabHelp = "Target tab — name, index, or UUID";
}  // namespace

// Builds the peer family; unlike the market commands, each argument is declared here with its own
// help.
std::vector<CommandDef> peer_commands() {
  std::vector<CommandDef> out;
  out.push_back(CommandDef("peers")
                    .arg(ArgDef::flag("all", "all").help_("Show every tab, not just Claude sessions"))
                    .about_("List sibling tabs (teammates) — name, state, cwd, hover context — so a Claude can pick "
                            "a collaborator or wait on one by name"));
  // msg is the one required positional; topic and from are free text, and from is shown to readers
  // as given.
  out.push_back(CommandDef("note")
                    .arg(ArgDef::positional("msg").require().help_("The message"))
                    .arg(ArgDef::option("topic", "topic").help_("Optional channel, filtered by `notes --topic`"))
                    .arg(ArgDef::option("from", "from").help_("Who's posting (your tab name); shown to readers"))
                    .about_("Post a message to the shared blackboard every tab can read (broadcast)"));
  // since is a USize index into the notes, so a poller can pass the count it has already read.
  out.push_back(CommandDef("notes")
                    .arg(ArgDef::option("topic", "topic").help_("Only this channel"))
                    .arg(ArgDef::option("since", "since").kind_of(ValueKind::USize).help_(
                        "Skip notes before this index (for incremental polling)"))
                    .about_("Read the shared blackboard"));
  // The file comes before the tab, and both are required; file is declared as a Path kind.
  out.push_back(CommandDef("handoff")
                    .arg(ArgDef::positional("file").kind_of(ValueKind::Path).require().help_("File to hand off"))
                    .arg(ArgDef::positional("tab").require().help_(kTargetTabHelp))
                    .about_("Copy a file into a peer tab's `inbox/` so its agent can pick it up"));
  // lines has no declared default; the 40 lives only in the help text and must match the command's
  // code.
  out.push_back(CommandDef("peek")
                    .arg(ArgDef::positional("tab").require().help_(kTargetTabHelp))
                    .arg(ArgDef::option("lines", "lines").kind_of(ValueKind::USize).help_(
                        "How many trailing lines to show (default 40)"))
                    .arg(ArgDef::flag("raw", "raw").help_("Keep ANSI escapes instead of stripping them"))
                    .about_("Read a peer tab's current screen (ANSI-stripped, last N lines)"));
  return out;
}

}  // namespace quorvane::cli::tree
