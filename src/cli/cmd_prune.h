// `prune`: compacts this host's blackboard by dropping the entries of
// finished tasks quiet since the cutoff (and, with --notes, old plain
// notes). Never drops an entry of an open, bidding or awarded task.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/client_io.h"
#include "cli/fleet_args.h"
#include "model/note.h"

namespace quorvane::cli::prune {

inline constexpr std::string_view kEmptyBoard = "(the board is empty)\n";
inline constexpr std::string_view kNothingToPrune = "nothing to prune — {} entries, all live or too recent\n";
inline constexpr std::string_view kWouldDrop = "would drop {} of {} entries, covering {} finished task(s):\n";
inline constexpr std::string_view kWouldDropTask = "  {}\n";
inline constexpr std::string_view kPruned = "pruned {} of {} entries ({} finished task(s)); {} kept\n";
inline constexpr std::string_view kGossipNote =
    "note: peers that still hold these entries will re-send them on the next gossip round\n";
inline constexpr std::string_view kErrorPrefix = "prune";

inline constexpr std::uint64_t kSecondsPerDay = 86400;

struct Selection {
  std::vector<model::Note> kept;
  std::vector<model::Note> dropped;
};

// The parsed arguments, or the parser's exit code (0 for help, 2 otherwise)
// after it printed its text.
std::variant<PruneArgs, int> parse_prune_args(Args args);

// now - days * 86400, or 0 when that falls below 0 or the product overflows.
std::uint64_t prune_cutoff(std::uint64_t now, std::uint64_t older_than_days);

// Splits the board (in board order) into kept and dropped entries.
Selection prune_select(const std::vector<model::Note>& entries, std::uint64_t cutoff, const PruneArgs& args);

int run(Args args);

}  // namespace quorvane::cli::prune
