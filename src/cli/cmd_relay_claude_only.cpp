// The `relay` and `claude-only` commands: daemon-wide switches of the local
// daemon (relay mode, relay endpoint, egress role, claude-only mode), the
// relay settings, this instance's relay token, and the hand-over of this
// machine's coding-agent login to the relay target's egress proxy.
#include <fmt/format.h>

#include <string>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/relay_push.h"
#include "lib/token_file.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

// Daemon routes that these commands post to or read from.
constexpr std::string_view kRelayModePath = "/relay-mode";
constexpr std::string_view kRelayConfigPath = "/relay-config";
constexpr std::string_view kClaudeOnlyPath = "/claude-only";

// Bodies for the on/off routes, shared by relay mode and claude-only.
constexpr std::string_view kOnBody = "{\"on\":true}";
constexpr std::string_view kOffBody = "{\"on\":false}";

// Prefixes for write_err_line, one per action, so an error names the subcommand that failed.
constexpr std::string_view kRelayPrefix = "relay";
constexpr std::string_view kRelayViaPrefix = "relay via";
constexpr std::string_view kRelayEgressPrefix = "relay egress";
constexpr std::string_view kRelayStatusPrefix = "relay status";
constexpr std::string_view kClaudeOnlyPrefix = "claude-only";

constexpr std::string_view kRelayModeLine = "relay mode {}\n";
constexpr std::string_view kEnabled = "enabled";
constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kEndpointCleared = "relay endpoint cleared\n";
constexpr std::string_view kRelayingThrough = "relaying through `{}`\n";
constexpr std::string_view kEgressUsage = "relay egress: pass `on` or `off`\n";
constexpr std::string_view kEgressEnabled = "relay egress enabled (this host forwards to Anthropic)\n";
constexpr std::string_view kEgressDisabled = "relay egress disabled\n";
constexpr std::string_view kTokenHint = "# relay-only credential \u2014 paste into: quorvane remote add --token <this>\n";
constexpr std::string_view kRelayUsage = "relay: expected on|off|via|egress|status|token|push-credentials\n";
constexpr std::string_view kClaudeOnlyUsage = "claude-only: pass `on` or `off`\n";
constexpr std::string_view kClaudeOnlyEnabled = "claude-only mode enabled (new tabs launch claude in auto mode)\n";
constexpr std::string_view kClaudeOnlyDisabled = "claude-only mode disabled (new tabs open a shell)\n";

// Posts a JSON body and keeps only the outcome; the reply body is discarded.
lib::Status post(const LocalApi& api, std::string_view path, std::string_view body) {
  return api_post_json_request(api, path).send_discarding(body);
}

}  // namespace

lib::Status post_relay_config(const LocalApi& api, std::string_view json) { return post(api, kRelayConfigPath, json); }

// Finds the local API before looking at the action, so every action, token and push-credentials
// included, exits 1 when no daemon can be found. An unknown action exits 2 with the usage text.
int cmd_relay(const std::string& action, const std::optional<std::string>& arg) {
  auto api = discover_local_api();
  if (!api.ok()) {
    write_err_line(kRelayPrefix, api.error().message);
    return 1;
  }
  // arg is ignored here; the body depends on the action word alone.
  if (action == "on" || action == "off") {
    const bool on = action == "on";
    if (auto st = post(api.value(), kRelayModePath, on ? kOnBody : kOffBody); !st.ok()) {
      write_err_line(kRelayPrefix, st.error().message);
      return 1;
    }
    write_out(fmt::format(fmt::runtime(kRelayModeLine), on ? kEnabled : kDisabled));
    return 0;
  }
  if (action == "via") {
    // A missing argument sends an empty endpoint, which the success text reports as cleared;
    // `relay via host:9000` posts {"endpoint":"host:9000"}, with the text escaped by JsonWriter.
    const std::string text = arg.value_or(std::string());
    std::string body;
    model::JsonWriter w(body);
    w.begin_object();
    w.key("endpoint");
    w.string(text);
    w.end_object();
    if (auto st = post_relay_config(api.value(), body); !st.ok()) {
      write_err_line(kRelayViaPrefix, st.error().message);
      return 1;
    }
    write_out(text.empty() ? std::string(kEndpointCleared) : fmt::format(fmt::runtime(kRelayingThrough), text));
    return 0;
  }
  if (action == "egress") {
    // Only the exact words on or off are taken; anything else, or no word, exits 2 before any
    // request.
    if (!arg || (*arg != "on" && *arg != "off")) {
      write_err(kEgressUsage);
      return 2;
    }
    const bool on = *arg == "on";
    if (auto st = post_relay_config(api.value(), on ? "{\"egress\":true}" : "{\"egress\":false}"); !st.ok()) {
      write_err_line(kRelayEgressPrefix, st.error().message);
      return 1;
    }
    write_out(on ? kEgressEnabled : kEgressDisabled);
    return 0;
  }
  if (action == "status") {
    // The relay-config reply is printed as received, with a newline added.
    auto reply = api_get(api.value(), kRelayConfigPath).send();
    if (!reply.ok()) {
      write_err_line(kRelayStatusPrefix, reply.error().message);
      return 1;
    }
    write_out(reply.value().body + "\n");
    return 0;
  }
  if (action == "token") {
    // A token the daemon will not find in relay.token must not be handed out.
    auto token = lib::load_or_store_token(lib::relay_token_path());
    if (!token.ok()) {
      write_err_line(kRelayPrefix, token.error().message);
      return 1;
    }
    // The token alone goes to stdout and the hint to stderr, so stdout can be captured as just the
    // token.
    write_out(token.value() + "\n");
    write_err(kTokenHint);
    return 0;
  }
  // Its exit code is passed through unchanged.
  if (action == "push-credentials") return push_credentials();
  write_err(kRelayUsage);
  return 2;
}

// Checks the word before finding the API, so a bad word exits 2 even with no daemon running.
int cmd_claude_only(Args args) {
  if (args.empty() || (args[0] != "on" && args[0] != "off")) {
    write_err(kClaudeOnlyUsage);
    return 2;
  }
  const bool on = args[0] == "on";
  auto api = discover_local_api();
  if (!api.ok()) {
    write_err_line(kClaudeOnlyPrefix, api.error().message);
    return 1;
  }
  // On success the printed line matches the word; any failure of the post exits 1.
  if (auto st = post(api.value(), kClaudeOnlyPath, on ? kOnBody : kOffBody); !st.ok()) {
    write_err_line(kClaudeOnlyPrefix, st.error().message);
    return 1;
  }
  write_out(on ? kClaudeOnlyEnabled : kClaudeOnlyDisabled);
  return 0;
}

}  // namespace quorvane::cli
