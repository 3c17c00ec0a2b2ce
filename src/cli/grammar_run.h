// The parse step of a command body that reads its own words with a
// second-level command: build the command anew, match "<display name>"
// followed by the words, read the record. On failure the message is
// printed (help on stdout with 0, everything else on stderr with 2) and the
// exit code comes back instead of the record.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"
#include "cli/grammar_parse.h"

namespace quorvane::cli::grammar {

// `build` returns the declared command (its name is the display name, such
// as "quorvane gossip"); `read` turns a match into the record.
template <class Build, class Read>
auto parse_words(Build build, const std::vector<std::string>& words, Read read)
    -> std::variant<typename decltype(read(std::declval<Matches&>()))::value_type, int> {
  const CommandDef cmd = build();
  std::vector<std::string> argv;
  argv.reserve(words.size() + 1);
  argv.push_back(cmd.name);
  argv.insert(argv.end(), words.begin(), words.end());
  auto matched = parse(cmd, argv);
  if (!matched) return matched.error().print();
  auto record = read(matched.value());
  if (!record) {
    // Formatted against a freshly built command, so it carries its usage.
    const CommandDef fresh = build();
    return record.error().with_usage(fresh, fresh.name).print();
  }
  return std::move(record).value();
}

}  // namespace quorvane::cli::grammar
