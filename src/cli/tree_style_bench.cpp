// Style and benchmark commands: style, bench, bench-lag.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {
// The benchmark tool whose payloads `bench` imitates, and our terminal core.
constexpr const char* kBenchToolName = "vtebench";
// Includes its own backticks, so the about text below shows it as code without adding them around
// the name.
constexpr const char* kTermCoreName = "`term`";
}  // namespace

// Builds the style, bench and bench-lag definitions in that order and returns them by value; each
// call builds fresh definitions.
std::vector<CommandDef> style_bench_commands() {
  std::vector<CommandDef> out;
  {
    // Kept in a variable so the same sentence serves as the short help and, through extend, as the
    // first paragraph of the long help.
    const std::string about = "Per-project (or per-tab) colour + badge: `style --folder <dir> --color …`";
    // style declares no options of its own: every word after it goes into one trailing argument,
    // described in the help as handed on unparsed.
    out.push_back(CommandDef("style")
                      .arg(pass_through_args(passed_to("cli::style::run")))
                      .about_(about)
                      .long_about_(extend(about,
                                          "A folder rule styles every tab whose cwd is inside it, so tabs opened in "
                                          "a project pick it up — including new ones, which inherit the cwd. `--tab "
                                          "<id>` sets an override that wins over the rule; `--list` shows the "
                                          "configured rules.")));
  }
  // bench has four optional USize options and no positionals; the quoted defaults live only in the
  // help strings, and nothing here attaches a value.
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
    // Shared by about_ and long_about_, as for style.
    const std::string about =
        "Input-lag self-test — connects to a running tab's web-viewer WebSocket and measures the keystroke→echo "
        "round-trip (sends a benign `x`, times the echoed output, then erases it). Reports min / median / p95 / "
        "mean. Needs a running daemon";
    // The url positional is marked required, while samples stays optional.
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
  // Callers receive the three definitions in the order they were pushed.
  return out;
}

}  // namespace quorvane::cli::tree
