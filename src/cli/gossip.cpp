/*
 * Runs the `gossip` command. It parses the words, loads preferences from the config directory, and
 * selects remote endpoints: all of them, or those whose label or id equals `--peer`. It exchanges
 * with each selected endpoint in turn and prints one line per peer. It exits 1 when a named peer
 * matches nothing or any exchange reports an error, and 0 otherwise.
 */
#include "cli/gossip.h"

#include <fmt/format.h>

#include <vector>

#include "cli/client_handlers.h"
#include "cli/gossip_args.h"
#include "lib/paths.h"
#include "storage/preferences.h"

namespace quorvane::cli::gossip {

int run(Args args) {
  auto parsed = GossipCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  // Help or a usage error was already printed, so its exit code is returned unchanged.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const GossipCli& cli = std::get<GossipCli>(parsed);

  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  std::vector<const model::RemoteEndpoint*> selected;
  for (const auto& e : prefs.remote_endpoints) {
    // Both label and id are tested, so one `--peer` value selects every endpoint that carries it
    // in either field.
    if (!cli.peer || e.label == *cli.peer || e.id == *cli.peer) selected.push_back(&e);
  }
  if (selected.empty()) {
    if (cli.peer) {
      write_err(fmt::format(fmt::runtime(kNoEndpointMatching), *cli.peer));
      return 1;
    }
    // With no remotes and no `--peer`, there is nothing to do and nothing failed, so the command
    // exits 0.
    write_out(kNoRemotes);
    return 0;
  }
  bool failed = false;
  for (const model::RemoteEndpoint* e : selected) {
    const GossipReport report = gossip_with_peer(*e, cli.pull_only);
    // A failure is remembered but does not stop the loop, so every selected peer is still tried.
    failed = failed || report.error.has_value();
    if (report.skipped != 0 && !cli.quiet) {
      write_err(fmt::format(fmt::runtime(kSkippedEntries), report.label, report.skipped));
    }
    // `--quiet` hides only successful peers, because a peer whose report has an error is always
    // printed.
    if (report.error || !cli.quiet) write_out(gossip_peer_line(report) + "\n");
  }
  return failed ? 1 : 0;
}

}  // namespace quorvane::cli::gossip
