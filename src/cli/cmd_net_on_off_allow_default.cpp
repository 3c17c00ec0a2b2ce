/*
 * Turns a tab's internet on or off and edits its network allowlist through the local daemon, and
 * edits the default allowlist for new tabs in the preferences file. net-off/net-on and net-allow
 * post through send_change, which waits up to kNetChangeTimeoutMs; error statuses then come back
 * as replies, so each command reads the status and body itself, and 412, 400 and 504 get their own
 * messages. net-allow reads the tab list once and resolves the key in it; for add or remove it
 * merges into the lists recorded for that tab, then sends all three lists. net-default never
 * contacts the daemon: it checks presets and CIDRs, then saves the preferences.
 */
#include "cli/cmd_net_on_off_allow_default.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/json_fields.h"
#include "cli/tab_list.h"
#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "storage/preferences.h"
#include "model/json_record.h"
#include "model/json_writer.h"
#include "net_policy/allowlist.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::cli {
namespace {

// For example, {"a","b"} gives ["a","b"], and an empty vector gives [].
std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    model::append_json_string(out, items[i]);
  }
  return out + "]";
}

// The boolean member `name` of a reply body, when there is one.
std::optional<bool> reply_bool(const std::string& body, std::string_view name) {
  // The result is empty when the body is not JSON or the member is missing or not a boolean.
  auto parsed = model::parse_json_value(body);
  if (!parsed.ok()) return std::nullopt;
  return json_bool(json_member(*parsed, name));
}

// Takes the disabled flag, so true reads "off".
std::string_view on_off(bool disabled) { return disabled ? "off" : "on"; }

// The daemon's reason for an error answer: the `error` member of its body,
// else the body, its control characters escaped.
std::string reply_error(const std::string& body) {
  // A body that is not JSON, or that has no string `error`, is shown whole; "no reason given" is
  // used only for an empty body.
  auto parsed = model::parse_json_value(body);
  std::optional<std::string> error;
  if (parsed.ok()) error = json_string(json_member(*parsed, "error"));
  if (!error && body.empty()) return std::string(kNoReasonGiven);
  return lib::escape_controls(error ? *error : body);
}

// A change request that waits for the daemon to make it (or refuse it).
lib::Result<ApiReply> send_change(const LocalApi& api, const std::string& path, std::string_view body) {
  // Callers read statuses of 400 and above from the returned reply, and its body through
  // reply_error.
  return api_post_json_request(api, path).timeout_ms(kNetChangeTimeoutMs).error_replies().send(body);
}

}  // namespace

std::vector<std::string> read_tab_string_list(const model::JsonValue& tab, std::string_view name) {
  std::vector<std::string> out;
  const model::JsonValue* m = json_member(tab, name);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// In add mode the existing order is kept and new entries go at the end; an entry repeated in
// `given` is added once, because the list is checked after each append. In remove mode every copy
// is deleted.
void merge_allow_entries(MergeMode mode, std::vector<std::string>& list, const std::vector<std::string>& given) {
  for (const std::string& g : given) {
    if (mode == MergeMode::kAdd) {
      if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
    } else {
      list.erase(std::remove(list.begin(), list.end(), g), list.end());
    }
  }
}

namespace {

// What a refused or unanswered change tells: a 504 is an outcome not known
// yet (the daemon may still make the change), never one not made.
template <class Reply>
std::string change_failure(std::string_view name, const Reply& reply) {
  // Format arguments: the command name, the daemon's reason, and the status.
  const std::string_view format = reply.status == kChangeNotYetKnownStatus ? kChangeNotYetKnown : kChangeNotMade;
  return fmt::format(fmt::runtime(format), name, reply_error(reply.body), reply.status);
}

}  // namespace

// cut true asks the daemon to disable the tab's internet. Exit codes are 2 for usage and 1 for any
// failure.
int cmd_net_toggle(Args args, bool cut, std::string_view name) {
  if (args.empty()) {
    write_err(fmt::format(fmt::runtime(kNetToggleUsage), name));
    return 2;
  }
  auto target = find_tab_or_report(name, args[0]);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  auto reply = send_change(*api, tab_id_path(tab->id) + "/net", cut ? R"({"disabled":true})" : R"({"disabled":false})");
  if (!reply) {
    write_err_line(name, reply.error().message);
    return 1;
  }
  // 412 is tested before the general 400-and-above branch so it gets the bubblewrap message.
  if (reply->status == 412) {
    write_err(fmt::format(fmt::runtime(kBwrapMissingOnHost), name));
    return 1;
  }
  if (reply->status >= 400) {
    write_err(change_failure(name, *reply));
    return 1;
  }
  // A reply without a readable net_disabled counts as agreeing with the request.
  const bool reported = reply_bool(reply->body, "net_disabled").value_or(cut);
  if (reported != cut) {
    write_err(fmt::format(fmt::runtime(kServerReportsState), name, tab->index, on_off(reported), on_off(cut)));
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kInternetToggled), on_off(cut), tab->index));
  return 0;
}

int cmd_net_allow(const std::string& tab_key, const std::vector<std::string>& presets,
                  const std::vector<std::string>& domains, const std::vector<std::string>& cidrs, bool add,
                  bool remove, bool clear) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kNetAllowName, api.error().message);
    return 1;
  }
  // The list is fetched first because the add and remove modes need the tab's current allowlist
  // from the same record the key resolves to.
  auto list = fetch_tab_list(*api);
  if (!list) {
    write_err_line(kNetAllowName, list.error().message);
    return 1;
  }
  // Resolved in the list just read, so the record edited below is the
  // resolved tab's.
  auto tab = resolve_tab_in(*list, tab_key);
  if (!tab) {
    write_err_line(kNetAllowName, tab.error().message);
    return 1;
  }
  std::vector<std::string> p;
  std::vector<std::string> d;
  std::vector<std::string> c;
  if (clear) {
    // Everything given is ignored: the allowlist goes.
  } else if (add || remove) {
    // Finds the record whose id matches. If none matches, the lists stay empty: add then sends
    // only the given entries, and remove leaves nothing to send.
    for (const model::JsonValue& record : *list) {
      const auto id = json_string(json_member(record, "id"));
      if (!record.is_object() || !id || *id != tab->id) continue;
      p = read_tab_string_list(record, "net_allow_presets");
      d = read_tab_string_list(record, "net_allow_domains");
      c = read_tab_string_list(record, "net_allow_cidrs");
      break;
    }
    const MergeMode mode = add ? MergeMode::kAdd : MergeMode::kRemove;
    merge_allow_entries(mode, p, presets);
    merge_allow_entries(mode, d, domains);
    merge_allow_entries(mode, c, cidrs);
  } else {
    // Without --add or --remove, the given entries replace all three lists as they stand.
    p = presets;
    d = domains;
    c = cidrs;
  }
  // A remove that empties every list ends here with code 2 rather than sending empty lists;
  // --clear is the way to remove the allowlist. With clear set, the body holds three empty arrays.
  if (!clear && p.empty() && d.empty() && c.empty()) {
    write_err(kNothingToAllow);
    return 2;
  }
  // Members in byte order of their names.
  const std::string body = "{\"cidrs\":" + json_string_array(c) + ",\"domains\":" + json_string_array(d) +
                           ",\"presets\":" + json_string_array(p) + "}";
  auto reply = send_change(*api, tab_id_path(tab->id) + "/net-allow", body);
  if (!reply) {
    write_err_line(kNetAllowName, reply.error().message);
    return 1;
  }
  // The daemon's 400 gets one combined message for an unknown preset or an invalid CIDR.
  if (reply->status == 400) {
    write_err(kAllowRejected);
    return 1;
  }
  if (reply->status >= 400) {
    write_err(change_failure(kNetAllowName, *reply));
    return 1;
  }
  // The message follows the daemon's allowlist_active; when it is missing, the opposite of clear
  // is assumed.
  const bool active = reply_bool(reply->body, "allowlist_active").value_or(!clear);
  write_out(fmt::format(fmt::runtime(active ? kAllowApplied : kAllowCleared), tab->index));
  return 0;
}

int cmd_net_default(const std::vector<std::string>& presets, const std::vector<std::string>& domains,
                    const std::vector<std::string>& cidrs, bool clear) {
  const auto root = lib::config_dir();
  model::Preferences prefs = storage::load_preferences(root);
  if (clear) {
    prefs.default_net_allow_presets.clear();
    prefs.default_net_allow_domains.clear();
    prefs.default_net_allow_cidrs.clear();
  } else {
    // Every preset and CIDR is checked before anything is assigned, so a bad entry returns 1 and
    // the file is left unsaved. CIDRs are stored as typed; domains are not checked.
    std::vector<model::NetPreset> mapped;
    for (const std::string& text : presets) {
      const auto preset = net_policy::preset_from_text(text);
      if (!preset) {
        write_err(fmt::format(fmt::runtime(kDefaultUnknownPreset), text));
        return 1;
      }
      mapped.push_back(*preset);
    }
    for (const std::string& text : cidrs) {
      if (!net_policy::parse_cidr(text)) {
        write_err(fmt::format(fmt::runtime(kDefaultInvalidCidr), text));
        return 1;
      }
    }
    prefs.default_net_allow_presets = std::move(mapped);
    prefs.default_net_allow_domains = domains;
    prefs.default_net_allow_cidrs = cidrs;
  }
  // A user file that cannot be read or parsed is never replaced, and a save
  // that did not happen is never reported as done.
  if (lib::Status saved = storage::save_preferences(root, prefs); !saved.ok()) {
    write_err_line(kNetDefaultName, saved.error().message);
    return 1;
  }
  // Even without clear, giving no entries leaves all three lists empty and prints the "cleared"
  // message.
  const bool empty = prefs.default_net_allow_presets.empty() && prefs.default_net_allow_domains.empty() &&
                     prefs.default_net_allow_cidrs.empty();
  write_out(empty ? kDefaultCleared : kDefaultSaved);
  return 0;
}

}  // namespace quorvane::cli
