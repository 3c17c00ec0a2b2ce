// `add` (create a tab, wait for it, optionally name it) and `tabs` / `list`
// (the tab list as a table or as JSON).
#pragma once

#include <string>

#include "cli/client_io.h"
#include "cli/pace.h"
#include "cli/tab_list.h"

namespace quorvane::cli {

// [path, name?]: POST /tabs, poll GET /tabs until the tab the answer named
// is listed (without an id in the answer: until the list grows), then the
// optional rename; prints "created tab {index}". Paced by `pace`.
int cmd_add(Args args);
int cmd_add(Args args, const Pace& pace);
// Any words; "--json" anywhere selects the JSON form.
int cmd_tabs(Args args);

// The table of `cmd_tabs` for a non-empty list: header, rows and schedule
// detail lines, each ending in "\n".
std::string format_tab_table(const TabList& tabs);

}  // namespace quorvane::cli
