#include "cli/cmd_add_tabs.h"

#include <fmt/format.h>

#include <chrono>

#include "cli/client_api.h"
#include "cli/columns.h"
#include "cli/json_fields.h"
#include "cli/new_tab.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_writer.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kAddName = "add";
constexpr std::string_view kTabsName = "tabs";
constexpr std::string_view kAddUsage = "usage: quorvane-headless add <path> [name]\n";
constexpr std::string_view kNotAppeared = "add: tab did not appear within {} s (creation queued?)\n";
constexpr std::string_view kNoTabs = "no tabs\n";
constexpr std::string_view kJsonFlag = "--json";
constexpr std::string_view kTabsPath = "/tabs";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A daemon that names no id gets the list's growth rule with its own short
// wait: twenty polls.
constexpr auto kGrowthWait = 20 * kPollInterval;

constexpr std::string_view kUnknown = "?";
constexpr std::string_view kStatusOpen = "open";
constexpr std::string_view kStatusManual = "locked (manual)";
constexpr std::string_view kStatusSchedule = "locked (schedule)";
constexpr std::string_view kStatusLocked = "locked";
constexpr std::string_view kReasonManual = "manual";
constexpr std::string_view kReasonSchedule = "schedule";
constexpr std::string_view kEye = "\U0001F441";
constexpr std::string_view kDetailIndent = "       \u2514\u2500 ";
constexpr std::size_t kIdxWidth = 3;
constexpr std::size_t kIndexWidth = 2;
constexpr std::size_t kIdWidth = 36;
constexpr std::size_t kStatusWidth = 22;

std::string json_text_body(std::string_view key, std::string_view value) {
  std::string body;
  model::JsonWriter w(body);
  w.begin_object();
  w.key(key);
  w.string(value);
  w.end_object();
  return body;
}

}  // namespace

int cmd_add(Args args) { return cmd_add(args, real_pace()); }

int cmd_add(Args args, const Pace& pace) {
  if (args.empty()) {
    write_err(kAddUsage);
    return 2;
  }
  const std::string& path = args[0];
  const std::optional<std::string> name = args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt;
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kAddName, api.error().message);
    return 1;
  }
  std::size_t before = 0;
  if (auto tabs = fetch_tab_list(*api)) before = tabs->size();

  auto posted = post_new_tab(*api, json_text_body("cwd", path));
  if (!posted) {
    // The request's own error text, worded as every JSON post words it.
    write_err_line(kAddName, "POST /tabs: POST " + std::string(kTabsPath) + ": " + posted.error().message);
    return 1;
  }
  // Without an id in the answer, the new tab is taken to be the last entry
  // of the first list longer than the one before.
  const NewTabPick by_growth = [before](const TabList& tabs) {
    return tabs.size() > before ? &tabs.back() : nullptr;
  };
  const std::chrono::milliseconds wait = *posted ? kNewTabWait : kGrowthWait;
  auto found = await_new_tab(*api, pace, kPollInterval, wait, pick_new_tab(*posted, by_growth), false);
  // A tab found without a usable index cannot be named or reported: that
  // fails at once, as a tab that never appeared does.
  const std::optional<std::uint64_t> index =
      found && *found ? json_u64(json_member(**found, "index")) : std::nullopt;
  if (!index) {
    write_err(fmt::format(fmt::runtime(kNotAppeared),
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    return 1;
  }
  if (name) {
    auto renamed = api_post_json(*api, tab_index_path(*index) + "/rename", json_text_body("name", *name));
    if (!renamed) {
      write_err_line(kAddName, "rename failed: " + renamed.error().message);
      return 1;
    }
  }
  write_out("created tab " + std::to_string(*index) + "\n");
  return 0;
}

std::string format_tab_table(const TabList& tabs) {
  std::string out;
  out += pad_chars_left("IDX", kIdxWidth);
  out += "  ";
  out += pad_chars("ID", kIdWidth);
  out += "  ";
  out += pad_chars("STATUS", kStatusWidth);
  out += "  NAME\n";
  // A name or a schedule is what some client sent, another host perhaps:
  // every text of a record is shown with its control characters escaped,
  // and padded by the width it shows with.
  const auto shown = [](const model::JsonValue& tab, std::string_view key) {
    return json_shown(json_member(tab, key)).value_or(std::string(kUnknown));
  };
  for (const auto& tab : tabs) {
    const bool active = json_bool(json_member(tab, "active")).value_or(false);
    const std::uint64_t index = json_u64(json_member(tab, "index")).value_or(0);
    const std::string id = shown(tab, "id");
    const std::string name = shown(tab, "name");
    std::string_view status = kStatusOpen;
    if (json_bool(json_member(tab, "locked")).value_or(false)) {
      const auto reason = json_string(json_member(tab, "lock_reason"));
      if (reason == kReasonManual) {
        status = kStatusManual;
      } else if (reason == kReasonSchedule) {
        status = kStatusSchedule;
      } else {
        status = kStatusLocked;
      }
    }
    out += active ? '*' : ' ';
    out += pad_chars_left(std::to_string(index), kIndexWidth);
    out += "  ";
    out += pad_chars(id, kIdWidth);
    out += "  ";
    out += pad_chars(status, kStatusWidth);
    out += "  ";
    out += name;
    if (auto viewers = json_positive(json_member(tab, "viewers"))) {
      out += "  ";
      out += kEye;
      out += ' ';
      out += std::to_string(*viewers);
    }
    out += '\n';
    if (status == kStatusSchedule) {
      out += kDetailIndent;
      out += shown(tab, "schedule_rule");
      out += "  [";
      out += shown(tab, "schedule_tz");
      out += "]\n";
    }
  }
  return out;
}

int cmd_tabs(Args args) {
  bool json = false;
  for (const auto& a : args) json = json || a == kJsonFlag;
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kTabsName, api.error().message);
    return 1;
  }
  auto tabs = fetch_tab_list(*api);
  if (!tabs) {
    write_err_line(kTabsName, tabs.error().message);
    return 1;
  }
  if (json) {
    model::JsonValue array = model::JsonValue::array();
    for (const auto& tab : *tabs) array.push_back(tab);
    write_out(model::write_json_value(array, model::JsonStyle::kPretty) + "\n");
    return 0;
  }
  if (tabs->empty()) {
    write_out(kNoTabs);
    return 0;
  }
  write_out(format_tab_table(*tabs));
  return 0;
}

}  // namespace quorvane::cli
