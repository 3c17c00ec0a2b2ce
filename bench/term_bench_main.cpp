// The `bench` command as a stand-alone program, for measuring the terminal
// core without the client: term_bench [--mb N] [--iterations N] [--cols N] [--rows N]
#include <string>
#include <vector>

#include "term_bench/cmd_bench.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return quorvane::term_bench::cmd_bench(words);
}
