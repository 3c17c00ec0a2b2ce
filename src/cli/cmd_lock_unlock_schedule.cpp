/*
 * Sets a tab's lock state or its opening-hours schedule through the local daemon. cmd_lock serves
 * both lock and unlock through its bool, with name used in every message. Each command resolves
 * the tab with find_tab_or_report, posts a JSON body to the tab's /lock or /schedule route, and
 * prints the outcome. Exit code 2 means a usage error, 1 a failure, and 0 success.
 */
#include "cli/cmd_lock_unlock_schedule.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/json_fields.h"
#include "cli/tab_list.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

std::string_view lock_word(bool locked) { return locked ? "locked" : "unlocked"; }

// Each text counts only with its flag set.
struct ScheduleArgs {
  // ScheduleArgs holds the three texts from the command line; each has_ flag records whether its
  // text was actually given.
  std::string key, rule, tz;
  bool has_key = false, has_rule = false, has_tz = false, clear = false;
};

}  // namespace

// Only args[0] is read, as the tab key; any further words are ignored.
int cmd_lock(Args args, bool lock, std::string_view name) {
  if (args.empty()) {
    write_err(fmt::format(fmt::runtime(kLockUsage), name));
    return 2;
  }
  auto target = find_tab_or_report(name, args[0]);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  auto reply = api_post_json_request(*api, tab_id_path(tab->id) + "/lock").send(lock ? R"({"on":true})"
                                                                                        : R"({"on":false})");
  if (!reply) {
    write_err_line(name, reply.error().message);
    return 1;
  }
  // A reply without a readable `locked` counts as agreeing.
  if (auto parsed = model::parse_json_value(reply->body); parsed.ok()) {
    // The command fails only when the reply has a boolean `locked` that differs from the requested
    // state.
    const auto actual = json_bool(json_member(parsed.value(), "locked"));
    if (actual && *actual != lock) {
      write_err(fmt::format(fmt::runtime(kLockDisagrees), name, tab->index, lock_word(*actual), lock_word(lock)));
      return 1;
    }
  }
  // kLockDone appends "ed" to the name, so "lock" prints "locked tab 3".
  write_out(fmt::format(fmt::runtime(kLockDone), name, tab->index));
  return 0;
}

int cmd_schedule(Args args) {
  ScheduleArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // A trailing --tz with no value leaves has_tz false, which later causes the needs-tz error; a
    // repeated --tz overwrites the earlier one.
    if (w == "--tz") {
      a.has_tz = i + 1 < args.size();
      if (a.has_tz) a.tz = args[++i];
    } else if (w == "-h" || w == "--help") {
      write_err(kScheduleHelp);
      return 0;
    } else if (w == "--clear") {
      a.clear = true;
    } else if (!a.has_key) {
      a.key = w;
      a.has_key = true;
    } else if (!a.has_rule && !a.clear) {
      a.rule = w;
      a.has_rule = true;
    } else {
      write_err(fmt::format(fmt::runtime(kScheduleUnexpected), w));
      return 2;
    }
  }
  if (!a.has_key) {
    write_err(kScheduleUsage);
    return 2;
  }
  if (!a.has_rule && !a.clear) {
    write_err(kScheduleNeedsRuleOrClear);
    return 2;
  }
  // --tz together with --clear is accepted and ignored.
  if (!a.clear && !a.has_tz) {
    write_err(kScheduleNeedsTz);
    return 2;
  }
  auto target = find_tab_or_report(kScheduleName, a.key);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  // Clearing sends a null rule and no tz member.
  std::string body = "{\"rule\":null}";
  if (!a.clear) {
    body = "{\"rule\":";
    model::append_json_string(body, a.rule);
    body += ",\"tz\":";
    model::append_json_string(body, a.tz);
    body += "}";
  }
  auto reply = api_post_json_request(*api, tab_id_path(tab->id) + "/schedule").send(body);
  if (!reply) {
    write_err_line(kScheduleName, reply.error().message);
    return 1;
  }
  if (a.clear) {
    // Unlike the lock messages, the schedule messages name the tab by its id, not its index.
    write_out(fmt::format(fmt::runtime(kScheduleCleared), tab->id));
    return 0;
  }
  std::string out = fmt::format(fmt::runtime(kScheduleSet), tab->id, a.rule, a.tz);
  // A non-empty reply body is printed as received, after the confirmation line.
  if (!reply->body.empty()) out += reply->body + "\n";
  write_out(out);
  return 0;
}

}  // namespace quorvane::cli
