/*
 * Resolves a tab key given to a command to one tab of the daemon's GET /tabs list. fetch_tab_list
 * sends the request and hands the body to tab_list_from_body. resolve_tab_in matches the key
 * against that list, and resolve_tab_id chains the two steps. find_tab_or_report adds daemon
 * discovery in front and writes any failure under the command's name, so each caller gets either a
 * complete TabTarget or nothing.
 */
#include "cli/tab_list.h"

#include "cli/client_io.h"
#include "cli/json_fields.h"
#include "lib/whole_number.h"
#include "model/json_record.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kTabsPath = "/tabs";
constexpr std::string_view kNoMatch = "no tab matches ";
constexpr std::string_view kNamedSuffix = " — use an index: ";
constexpr std::string_view kMissingIndex = "tab missing index";
constexpr std::string_view kMissingId = "tab missing id";
constexpr std::string_view kUnknownIndex = "?";

lib::Error no_match(std::string_view key) { return lib::Error(std::string(kNoMatch) + std::string(key)); }

}  // namespace

lib::Result<TabList> tab_list_from_body(std::string_view body) {
  auto parsed = model::parse_json_value(body);
  if (!parsed) return lib::Error("parse " + std::string(kTabsPath) + ": " + parsed.error().message);
  const model::JsonValue* tabs = json_member(*parsed, "tabs");
  // A valid body without a tabs array is not an error; it gives an empty list, and every key then
  // fails with "no tab matches".
  if (tabs == nullptr || !tabs->is_array()) return TabList{};
  return TabList(tabs->begin(), tabs->end());
}

lib::Result<TabList> fetch_tab_list(const LocalApi& api) {
  auto reply = api_get(api, kTabsPath).send();
  if (!reply) return lib::Error("GET " + std::string(kTabsPath) + ": " + reply.error().message);
  return tab_list_from_body(reply->body);
}

std::optional<std::uint64_t> numeric_tab_key(std::string_view key) { return lib::parse_whole_number(key); }

std::vector<const model::JsonValue*> tab_names_matching(const TabList& tabs, std::string_view key) {
  std::vector<const model::JsonValue*> out;
  for (const auto& tab : tabs) {
    if (!tab.is_object()) continue;
    // A missing or non-string name reads as empty, so an empty key matches such tabs.
    const std::string name = json_string(json_member(tab, "name")).value_or(std::string());
    if (name == key) out.push_back(&tab);
  }
  return out;
}

lib::Result<ResolvedTab> resolve_tab_in(const TabList& tabs, std::string_view key) {
  const model::JsonValue* found = nullptr;
  // A key that parses as a whole number is compared only with indexes, never with ids or names, so
  // a tab named "3" is reached by "3" only if its index is 3.
  if (auto n = numeric_tab_key(key)) {
    for (const auto& tab : tabs) {
      // A tab with no numeric index gives an empty optional, which never equals the engaged key
      // value.
      if (json_u64(json_member(tab, "index")) == n) {
        found = &tab;
        break;
      }
    }
    if (found == nullptr) return no_match(key);
  } else {
    // Ids take precedence over names: names are searched only when no tab's id equals the key
    // exactly.
    for (const auto& tab : tabs) {
      auto id = json_string(json_member(tab, "id"));
      if (id && *id == key) {
        found = &tab;
        break;
      }
    }
    if (found == nullptr) {
      auto named = tab_names_matching(tabs, key);
      if (named.empty()) return no_match(key);
      // Several tabs sharing the name give an error such as "2 tabs are named build — use an
      // index: 1, 4", with "?" for a tab that has no index.
      if (named.size() > 1) {
        std::string list;
        for (const auto* tab : named) {
          if (!list.empty()) list += ", ";
          auto idx = json_u64(json_member(*tab, "index"));
          list += idx ? std::to_string(*idx) : std::string(kUnknownIndex);
        }
        return lib::Error(std::to_string(named.size()) + " tabs are named " + std::string(key) +
                          std::string(kNamedSuffix) + list);
      }
      found = named.front();
    }
  }
  // A tab found by index or by name may still lack an id, and a tab found by id may lack an index;
  // either gap fails here instead of returning a partial result.
  auto index = json_u64(json_member(*found, "index"));
  if (!index) return lib::Error(std::string(kMissingIndex));
  auto id = json_string(json_member(*found, "id"));
  if (!id) return lib::Error(std::string(kMissingId));
  return ResolvedTab{*index, std::move(*id)};
}

lib::Result<ResolvedTab> resolve_tab_id(const LocalApi& api, std::string_view key) {
  auto tabs = fetch_tab_list(api);
  if (!tabs) return tabs.error();
  return resolve_tab_in(*tabs, key);
}

// name prefixes each error line. A failed discovery returns before any request is sent.
std::optional<TabTarget> find_tab_or_report(std::string_view name, std::string_view key) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(name, api.error().message);
    return std::nullopt;
  }
  auto tab = resolve_tab_id(*api, key);
  if (!tab) {
    write_err_line(name, tab.error().message);
    return std::nullopt;
  }
  return TabTarget{std::move(*api), std::move(*tab)};
}

}  // namespace quorvane::cli
