// Command bodies whose families are not built yet: each says so in one line
// on standard error and fails. A family that lands removes its entries here
// and defines them in its own file.
#include <string>

#include "cli/client_handlers.h"

namespace quorvane::cli {

namespace {
constexpr std::string_view kPending = ": not available in this build yet";

int pending(std::string_view name) {
  write_err(std::string(name) + std::string(kPending) + "\n");
  return 1;
}
}  // namespace

int cmd_doctor(bool) { return pending("doctor"); }

}  // namespace quorvane::cli
