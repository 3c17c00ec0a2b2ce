/*
 * Builds the JSON bodies for set-status and set-meta and posts them to the daemon at the tab's id
 * path plus /status or /meta. Both commands parse their words with parse_words, hand a parser exit
 * code straight back, and take the tab id from the environment. set-meta also accepts --tab, joins
 * its value words and checks key and value with validate_meta before sending any request.
 */
#include "cli/cmd_set_status_set_meta.h"

#include <cstdlib>
#include <variant>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/cmd_input_close.h"
#include "lib/env_text.h"
#include "lib/validators.h"
#include "model/json_value.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

// A one-letter value, so that validating a clear judges only the key.
constexpr std::string_view kClearProbeValue = "x";


}  // namespace

std::string set_status_body(const SetStatusCli& a) {
  model::JsonValue body = model::JsonValue::object();
  body["state"] = a.state;
  if (a.label) body["label"] = *a.label;
  if (a.session) body["sessionId"] = *a.session;
  if (a.kind) body["agentKind"] = *a.kind;
  // When both flags are given, planMode ends false, because no_plan is applied last.
  if (a.plan) body["planMode"] = true;
  if (a.no_plan) body["planMode"] = false;
  if (a.daemon) body["daemon"] = true;
  return model::write_json_value(body);
}

std::string set_meta_body(std::string_view key, const std::optional<std::string>& value) {
  model::JsonValue body = model::JsonValue::object();
  body["key"] = std::string(key);
  // Example: key "k" with no value gives {"key":"k","value":null}.
  body["value"] = value ? model::JsonValue(*value) : model::JsonValue(nullptr);
  return model::write_json_value(body);
}

int cmd_set_status(Args args) {
  auto parsed = SetStatusCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const SetStatusCli& a = std::get<SetStatusCli>(parsed);
  const std::optional<std::string> tab_id = lib::env_text(kTabIdEnv);
  // Outside a tab, or when no daemon is found, the command exits 0 and prints nothing.
  if (!tab_id) return 0;
  auto api = discover_local_api();
  if (!api) return 0;
  auto sent = api_post_json(*api, tab_id_path(*tab_id) + std::string(kStatusRouteSuffix), set_status_body(a));
  if (!sent) {
    write_err_line(kSetStatusErrPrefix, sent.error().message);
    return 1;
  }
  return 0;
}

int set_meta::run(Args args) {
  auto parsed = SetMetaCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const SetMetaCli& a = std::get<SetMetaCli>(parsed);
  if (a.parts.empty()) {
    write_err(kSetMetaNoKey);
    return 2;
  }
  const std::string& key = a.parts.front();
  std::string value;
  // Words after the key are joined with single spaces: `set-meta note hello world` sets note to
  // "hello world".
  for (std::size_t i = 1; i < a.parts.size(); ++i) {
    if (i > 1) value.push_back(' ');
    value += a.parts[i];
  }
  if (value.empty() && !a.clear) {
    write_err(kSetMetaNothingToSet);
    return 2;
  }
  // Validation comes before finding the daemon, so bad input exits 2 even where none runs. From
  // here on the validator's key is used both for the post and for the message.
  auto checked = lib::validate_meta(key, a.clear ? kClearProbeValue : std::string_view(value));
  if (!checked) {
    write_err_line(kSetMetaErrPrefix, checked.error().message);
    return 2;
  }
  const std::string norm_key = checked->key;
  auto api = discover_local_api();
  if (!api) return 0;
  std::optional<std::string> tab_id = a.tab ? a.tab : lib::env_text(kTabIdEnv);
  if (!tab_id || tab_id->empty()) {
    write_err(kSetMetaNoTab);
    return 1;
  }
  // With --clear any value words are dropped and null is sent.
  const std::optional<std::string> sent_value = a.clear ? std::nullopt : std::optional<std::string>(value);
  auto sent = api_post_json(*api, tab_id_path(*tab_id) + std::string(kMetaRouteSuffix), set_meta_body(norm_key, sent_value));
  if (!sent) {
    write_err_line(kSetMetaErrPrefix, sent.error().message);
    return 1;
  }
  write_out("\xE2\x9C\x93 meta " + norm_key + (a.clear ? " cleared\n" : " set\n"));
  return 0;
}

}  // namespace quorvane::cli
