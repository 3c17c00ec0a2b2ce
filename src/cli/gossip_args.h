// `GossipCli` and `BacklogCli`: the words of `gossip` and `backlog`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

// An empty `peer` selects every configured endpoint. With `pull_only`, entries are only taken from
// peers, not offered. With `quiet`, only failed peers are printed.
struct GossipCli {
  std::optional<std::string> peer;
  bool pull_only = false;
  bool quiet = false;

  static constexpr const char* kDisplayName = "quorvane gossip";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<GossipCli> from_arg_matches(grammar::Matches& m);
  static std::variant<GossipCli, int> parse_words(const std::vector<std::string>& words);
};

// The initializers match the parser defaults. `limit` caps coverage tasks, `min_lines` drops
// smaller files, and `cooldown` is in days. An empty `root` means the cwd is stripped from LCOV
// paths.
struct BacklogCli {
  std::vector<std::string> sources;
  std::vector<std::string> files;
  std::optional<std::string> lcov;
  double target = 80.0;
  std::size_t limit = 5;
  std::uint32_t min_lines = 40;
  std::size_t audit_largest = 2;
  std::optional<std::filesystem::path> root;
  std::uint64_t cooldown = 30;  // days
  bool dry_run = false;

  static constexpr const char* kDisplayName = "quorvane backlog";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<BacklogCli> from_arg_matches(grammar::Matches& m);
  static std::variant<BacklogCli, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
