#include "cli/client_io.h"

#include <cstdio>

namespace quorvane::cli {

namespace {
void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }

void write_err_line(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += ": ";
  line += message;
  line += '\n';
  write_err(line);
}

}  // namespace quorvane::cli
