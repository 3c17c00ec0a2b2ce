// Any argument vector through the command-line grammar: the input's bytes
// split at NUL bytes are the words after the program name.
//
// Invariants beyond "no crash": a refused line renders a message and carries
// exit status 0 (help, version) or 2 (every error); an accepted line reads
// into the command record or is refused the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar_parse.h"
#include "fuzz_check.h"

namespace qg = quorvane::cli::grammar;
namespace qf = quorvane::fuzz;

namespace {

void check_error(const qg::ParseError& e) {
  const int code = e.exit_code();
  qf::check(code == 0 || code == 2, "exit status outside {0, 2}");
  qf::check(!e.render().empty(), "refusal without a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> words{"quorvane"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(cur);

  // Built once: a parse only reads the tree.
  static const qg::CommandDef tree = quorvane::cli::Cli::build_command();
  auto matched = qg::parse(tree, words);
  if (!matched) {
    check_error(matched.error());
    return 0;
  }
  auto cli = quorvane::cli::Cli::from_arg_matches(matched.value());
  if (!cli) {
    const qg::CommandDef fresh = quorvane::cli::Cli::build_command();
    check_error(cli.error().with_usage(fresh, fresh.name));
  }
  return 0;
}
