// The daemon's tab list as client commands read it (untyped JSON records in
// the daemon's order) and the resolution of a tab key (decimal index, tab
// id or unique tab name) to the tab's index and id. Nothing is cached: each
// call reads GET /tabs anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client_api.h"
#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::cli {

using TabList = std::vector<model::JsonValue>;

struct ResolvedTab {
  std::uint64_t index = 0;
  std::string id;
};

// The `tabs` array of a GET /tabs body; an empty list when the body is valid
// JSON of another shape. Error: "parse /tabs: {reader's description}".
lib::Result<TabList> tab_list_from_body(std::string_view body);

// GET /tabs. Errors: "GET /tabs: {desc}" and "parse /tabs: {desc}".
lib::Result<TabList> fetch_tab_list(const LocalApi& api);

// A key of one or more ASCII digits, with an optional single leading "+",
// whose value fits in 64 bits.
std::optional<std::uint64_t> numeric_tab_key(std::string_view key);

// The elements whose `name` (the empty text when not a string) equals `key`,
// in list order; elements that are not objects never match.
std::vector<const model::JsonValue*> tab_names_matching(const TabList& tabs, std::string_view key);

// Picks one tab of `tabs` by `key` (used unchanged).
lib::Result<ResolvedTab> resolve_tab_in(const TabList& tabs, std::string_view key);

// Fetches the list and resolves `key` in it.
lib::Result<ResolvedTab> resolve_tab_id(const LocalApi& api, std::string_view key);

// The running daemon and the tab `key` names there, the first step of every
// command that acts on one tab.
struct TabTarget {
  LocalApi api;
  ResolvedTab tab;
};

// Finds the daemon and resolves `key`; on failure writes "{name}: {error}"
// to stderr and returns none.
std::optional<TabTarget> find_tab_or_report(std::string_view name, std::string_view key);

}  // namespace quorvane::cli
