// The shared client dispatch table: command name -> body taking the words
// after the name. Names match exactly and whole (no prefix, alias or case
// folding).
#pragma once

#include <string_view>
#include <vector>

#include "cli/client_io.h"

namespace quorvane::cli {

struct DispatchResult {
  bool found = false;
  int code = 0;  // meaningful only when found
};

// Runs the body of `name`; {false, 0} for a name not in the table.
DispatchResult client_dispatch_match(std::string_view name, Args args);
// Runs the body of `name`, or reports a missing name on standard error and
// returns 2.
int dispatch_client_command(std::string_view name, Args args);
// True when some word equals "--all" exactly.
bool args_contain_all_flag(Args args);
// Every name of the table, in table order.
std::vector<std::string_view> client_dispatch_names();

}  // namespace quorvane::cli
