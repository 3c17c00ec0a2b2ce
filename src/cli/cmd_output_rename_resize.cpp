/*
 * Runs three one-tab commands against the local daemon's API. Each one resolves the tab key with
 * find_tab_or_report, sends one request on that tab's path and reports the result. Output fetches
 * the tab's output up to kMaxOutputBytes and prints it only if it is valid UTF-8. Rename posts a
 * JSON name, and resize posts either a fixed size or a clear. Usage faults exit 2, lookup and
 * request failures exit 1, and success exits 0.
 */
#include "cli/cmd_output_rename_resize.h"

#include <fmt/format.h>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/tab_list.h"
#include "lib/utf8.h"
#include "model/json_writer.h"

namespace quorvane::cli {

int cmd_output(Args args) {
  if (args.empty()) {
    write_err(kOutputUsage);
    return 2;
  }
  // A falsy result exits 1 with nothing more written here; otherwise it carries the API to call
  // and the resolved tab.
  auto target = find_tab_or_report(kOutputName, args[0]);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  // The output route is addressed by tab index, and max_body caps how much of the reply is read.
  auto reply = api_get(*api, tab_index_path(tab->index) + "/output").max_body(kMaxOutputBytes).send();
  if (!reply) {
    write_err_line(kOutputName, reply.error().message);
    return 1;
  }
  // The body goes to stdout unchanged, so a body that is not UTF-8 is refused rather than passed
  // through.
  if (!lib::is_valid_utf8(reply->body)) {
    write_err_line(kOutputName, kOutputNotUtf8);
    return 1;
  }
  write_out(reply->body);
  return 0;
}

int cmd_rename(Args args) {
  if (args.size() < 2) {
    write_err(kRenameUsage);
    return 2;
  }
  auto target = find_tab_or_report(kRenameName, args[0]);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  std::string body = "{\"name\":";
  // Appends args[1] as a JSON string, so quotes or backslashes in the name cannot break the
  // object; words after the second are ignored.
  model::append_json_string(body, args[1]);
  body += "}";
  if (auto st = api_post_json(*api, tab_index_path(tab->index) + "/rename", body); !st) {
    write_err_line(kRenameName, st.error().message);
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kRenamed), tab->index, args[1]));
  return 0;
}

int cmd_resize(const std::string& key, std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows,
               bool clear) {
  // With --clear neither size is needed; without it both --cols and --rows must be given.
  if (!clear && (!cols || !rows)) {
    write_err(kResizeUsage);
    return 2;
  }
  auto target = find_tab_or_report(kResizeName, key);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  // fmt's doubled braces give literal braces: cols 120 and rows 40 give {"cols":120,"rows":40}.
  const std::string body =
      clear ? std::string("{\"clear\":true}") : fmt::format("{{\"cols\":{},\"rows\":{}}}", *cols, *rows);
  // Unlike output and rename, resize addresses the tab by its id path, not its index.
  auto reply = api_post_json_request(*api, tab_id_path(tab->id) + "/resize").send(body);
  if (!reply) {
    // A 400 and a 404 get their own messages, the 404 naming the key as typed; any other failure
    // prints the request error.
    const auto status = failed_http_status(reply.error());
    if (status == 400) {
      write_err(kResizeRejected);
    } else if (status == 404) {
      write_err(fmt::format(fmt::runtime(kResizeNoSuchTab), key));
    } else {
      write_err_line(kResizeName, reply.error().message);
    }
    return 1;
  }
  if (clear) {
    write_out(fmt::format(fmt::runtime(kResizeUnpinned), tab->index));
  } else {
    write_out(fmt::format(fmt::runtime(kResizePinned), tab->index, *cols, *rows));
  }
  return 0;
}

}  // namespace quorvane::cli
