// The `env` command: sets, unsets or lists the user variables the daemon
// gives the shells of its tabs, globally or for one tab. Changes are queued
// by the daemon and reach a shell when it is next spawned.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "lib/debug_quote.h"
#include "lib/env_limits.h"
#include "lib/whole_number.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

constexpr std::string_view kEnvPrefix = "env";
constexpr std::string_view kListPrefix = "env list";
constexpr std::string_view kGlobalEnvPath = "/env";
constexpr std::string_view kNeedsTarget = "env {}: pass --global or --tab <id>\n";
constexpr std::string_view kExpectedPair = "env set: expected KEY=VALUE, got `{}`\n";
constexpr std::string_view kFailed = "env {}: {}\n";
constexpr std::string_view kQueued = "env {} queued (applies on the tab's next spawn)\n";

// "/env", "/tabs/<n>/env" for a decimal key (kept as typed), else
// "/tabs/by-id/<key>/env" with the key as one percent-encoded segment, so
// that no key can name another route.
std::string env_path(const std::optional<std::string>& tab) {
  if (!tab) return std::string(kGlobalEnvPath);
  if (lib::parse_whole_number(*tab)) return "/tabs/" + *tab + std::string(kGlobalEnvPath);
  return tab_id_path(*tab) + std::string(kGlobalEnvPath);
}

std::map<std::string, std::string> text_members(std::string_view body) {
  std::map<std::string, std::string> out;
  auto v = model::parse_json_value(body);
  if (!v.ok() || !v.value().is_object()) return out;
  for (auto it = v.value().begin(); it != v.value().end(); ++it) {
    if (!it->is_string()) return {};
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

}  // namespace

int cmd_env(const std::string& action, const std::vector<std::string>& args, bool global,
            const std::optional<std::string>& tab) {
  auto api = discover_local_api();
  if (!api.ok()) {
    write_err_line(kEnvPrefix, api.error().message);
    return 1;
  }
  const std::string path = env_path(tab);
  if (action == "list") {
    auto reply = api_get(api.value(), path).send();
    if (!reply.ok()) {
      write_err_line(kListPrefix, reply.error().message);
      return 1;
    }
    // A variable is whatever a client with the token stored, a program in
    // a tab among them: one line each, control characters escaped.
    std::string out;
    for (const auto& [k, v] : text_members(reply.value().body)) {
      out += lib::escape_controls(k) + "=" + lib::escape_controls(v) + "\n";
    }
    write_out(out);
    return 0;
  }
  if (!tab && !global) {
    write_err(fmt::format(fmt::runtime(kNeedsTarget), action));
    return 2;
  }
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  for (const auto& item : args) {
    if (action == "set") {
      const auto eq = item.find('=');
      if (eq == std::string::npos) {
        write_err(fmt::format(fmt::runtime(kExpectedPair), item));
        return 2;
      }
      set.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
    } else {
      unset.push_back(item);
    }
  }
  // What the daemon would refuse on the change alone (a variable or a set no
  // program can take) is refused here with the daemon's own text; the rest
  // (with the variables already stored) is the daemon's to judge.
  if (auto why = lib::env_change_refusal({}, set, set, tab ? lib::kTabEnvVars : lib::kGlobalEnvVars)) {
    write_err(fmt::format(fmt::runtime(kFailed), action, *why));
    return 1;
  }
  std::string body;
  model::JsonWriter w(body);
  w.begin_object();
  w.key("set");
  w.begin_object();
  for (const auto& [k, v] : set) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.key("unset");
  w.begin_array();
  for (const auto& name : unset) w.string(name);
  w.end_array();
  w.end_object();
  if (auto st = api_post_json_request(api.value(), path).send_discarding(body); !st.ok()) {
    write_err(fmt::format(fmt::runtime(kFailed), action, st.error().message));
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kQueued), action));
  return 0;
}

}  // namespace quorvane::cli
