/*
 * Turns process arguments into a `Cli` record in two stages. The grammar tree first matches the
 * words, then `Cli::from_arg_matches` converts the matches into the record. A failure at either
 * stage is printed, and the function returns its exit code.
 */
#include "cli/entry.h"

#include "cli/grammar_parse.h"

namespace quorvane::cli {

std::variant<Cli, int> parse_command_line(const std::vector<std::string>& args) {
  const grammar::CommandDef tree = Cli::build_command();
  auto matched = grammar::parse(tree, args);
  if (!matched) return matched.error().print();
  auto cli = Cli::from_arg_matches(matched.value());
  if (!cli) {
    // Rendered against a freshly built tree, so it carries the top-level usage.
    const grammar::CommandDef fresh = Cli::build_command();
    return cli.error().with_usage(fresh, fresh.name).print();
  }
  return std::move(cli).value();
}

std::variant<Cli, int> parse_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // `argv[0]` is copied as well, so `args[0]` stays the program-name slot that the vector overload
  // expects.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

}  // namespace quorvane::cli
