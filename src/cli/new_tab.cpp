/*
 * Works out which tab a `POST /tabs` created. post_new_tab sends the body and reads the id with
 * created_tab_id. pick_new_tab turns that id, or the caller's fallback, into a picker.
 * await_new_tab then polls the tab list with it until the tab shows up or the wait runs out.
 */
#include "cli/new_tab.h"

#include <utility>

#include "cli/json_fields.h"
#include "model/json_record.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kTabsPath = "/tabs";
constexpr std::string_view kIdKey = "id";
// Far above any answer a daemon gives to a creation; a longer one is not
// kept.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

std::optional<std::string> created_tab_id(std::string_view answer) {
  auto parsed = model::parse_json_value(answer);
  if (!parsed) return std::nullopt;
  std::optional<std::string> id = json_string(json_member(*parsed, kIdKey));
  // An empty id string counts as no id, so the caller falls back to its growth rule.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

lib::Result<std::optional<std::string>> post_new_tab(const LocalApi& api, std::string_view body) {
  auto reply = api_post_json_request(api, kTabsPath).max_body(kMaxAnswerBytes).send(body);
  if (!reply) return reply.error();
  return created_tab_id(reply->body);
}

const model::JsonValue* listed_tab_with_id(const TabList& tabs, std::string_view id) {
  for (const auto& t : tabs) {
    // A tab whose id is missing or not a string yields an empty optional, which never equals the
    // id.
    if (json_string(json_member(t, kIdKey)) == id) return &t;
  }
  return nullptr;
}

NewTabPick pick_new_tab(const std::optional<std::string>& id, NewTabPick by_growth) {
  if (!id) return by_growth;
  return [id = *id](const TabList& tabs) { return listed_tab_with_id(tabs, id); };
}

lib::Result<std::optional<model::JsonValue>> await_new_tab(const LocalApi& api, const Pace& pace,
                                                            std::chrono::milliseconds poll,
                                                            std::chrono::milliseconds wait, const NewTabPick& pick,
                                                            bool failed_read_ends) {
  const auto deadline = pace.now() + wait;
  for (;;) {
    pace.sleep(poll);
    auto tabs = fetch_tab_list(api);
    if (!tabs) {
      if (failed_read_ends) return tabs.error();
    } else if (const model::JsonValue* found = pick(*tabs)) {
      return std::optional<model::JsonValue>(*found);
    }
    // The deadline is checked after each read. A read that finds the tab at or past the deadline
    // still returns it, and a zero wait still makes one read.
    if (pace.now() >= deadline) return std::optional<model::JsonValue>();
  }
}

}  // namespace quorvane::cli
