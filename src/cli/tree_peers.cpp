// Style, benchmark, and peer-tab / note commands.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
constexpr const char* kTargetTabHelp = "Target tab — name, index, or UUID";
// The benchmark tool whose payloads `bench` imitates, and our terminal core.
constexpr const char* kBenchToolName = "vtebench";
constexpr const char* kTermCoreName = "`term`";
}  // namespace

std::vector<CommandDef> style_bench_commands() {
  std::vector<CommandDef> out;
  {
    const std::string about = "Per-project (or per-tab) colour + badge: `style --folder <dir> --color …`";
    out.push_back(CommandDef("style")
                      .arg(pass_through_args(passed_to("cli::style::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "A folder rule styles every tab whose cwd is inside it, so tabs opened in "
                                          "a project pick it up — including new ones, which inherit the cwd. `--tab "
                                          "<id>` sets an override that wins over the rule; `--list` shows the "
                                          "configured rules.")));
  }
  out.push_back(
      CommandDef("bench")
          .arg(ArgDef::option("mb", "mb").kind_of(ValueKind::USize).help_("Payload size per case in MiB (default 64)"))
          .arg(ArgDef::option("iterations", "iterations")
                   .kind_of(ValueKind::USize)
                   .help_("Repeat each case N times, report the best (default 3)"))
          .arg(ArgDef::option("cols", "cols").kind_of(ValueKind::USize).help_("Grid columns (default 200)"))
          .arg(ArgDef::option("rows", "rows").kind_of(ValueKind::USize).help_("Grid rows (default 50)"))
          .about_(std::string("Terminal throughput self-test — drains ") + kBenchToolName +
                  "-style payloads through the `PtyRing` + " + kTermCoreName +
                  " parser and reports MiB/s. Measures PTY-read/parse only (not paint or typing latency). No display "
                  "or running daemon required"));
  {
    const std::string about =
        "Input-lag self-test — connects to a running tab's web-viewer WebSocket and measures the keystroke→echo "
        "round-trip (sends a benign `x`, times the echoed output, then erases it). Reports min / median / p95 / "
        "mean. Needs a running daemon";
    out.push_back(CommandDef("bench-lag")
                      .arg(ArgDef::positional("url").require().help_(
                          "Viewer URL (`…/view?token=…`) or a direct `ws…/ws?token=…`"))
                      .arg(ArgDef::option("samples", "samples")
                               .kind_of(ValueKind::USize)
                               .help_("Number of keystroke samples to time (default 25)"))
                      .about_(about)
                      .long_about_(extend(about,
                                          "Pass the viewer URL you'd open in a browser — the "
                                          "`<base>/tabs/by-id/<uuid>/view?token=<tok>` link. Point it at "
                                          "`127.0.0.1` to isolate the server-side tick floor, or a remote host to "
                                          "include real network latency.")));
  }
  return out;
}

std::vector<CommandDef> peer_commands() {
  std::vector<CommandDef> out;
  out.push_back(CommandDef("peers")
                    .arg(ArgDef::flag("all", "all").help_("Show every tab, not just Claude sessions"))
                    .about_("List sibling tabs (teammates) — name, state, cwd, hover context — so a Claude can pick "
                            "a collaborator or wait on one by name"));
  out.push_back(CommandDef("note")
                    .arg(ArgDef::positional("msg").require().help_("The message"))
                    .arg(ArgDef::option("topic", "topic").help_("Optional channel, filtered by `notes --topic`"))
                    .arg(ArgDef::option("from", "from").help_("Who's posting (your tab name); shown to readers"))
                    .about_("Post a message to the shared blackboard every tab can read (broadcast)"));
  out.push_back(CommandDef("notes")
                    .arg(ArgDef::option("topic", "topic").help_("Only this channel"))
                    .arg(ArgDef::option("since", "since").kind_of(ValueKind::USize).help_(
                        "Skip notes before this index (for incremental polling)"))
                    .about_("Read the shared blackboard"));
  out.push_back(CommandDef("handoff")
                    .arg(ArgDef::positional("file").kind_of(ValueKind::Path).require().help_("File to hand off"))
                    .arg(ArgDef::positional("tab").require().help_(kTargetTabHelp))
                    .about_("Copy a file into a peer tab's `inbox/` so its agent can pick it up"));
  out.push_back(CommandDef("peek")
                    .arg(ArgDef::positional("tab").require().help_(kTargetTabHelp))
                    .arg(ArgDef::option("lines", "lines").kind_of(ValueKind::USize).help_(
                        "How many trailing lines to show (default 40)"))
                    .arg(ArgDef::flag("raw", "raw").help_("Keep ANSI escapes instead of stripping them"))
                    .about_("Read a peer tab's current screen (ANSI-stripped, last N lines)"));
  return out;
}

}  // namespace quorvane::cli::tree
