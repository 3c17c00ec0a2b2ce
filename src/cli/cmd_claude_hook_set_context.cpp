/*
 * Bridges agent hook events to the daemon. claude_hook_entry reads all of standard input, and
 * cmd_claude_hook parses it as a JSON object and maps the event name to set-status words for
 * cmd_set_status. A user prompt may also set the tab's context line through set_context::run, and
 * session-end clears that line. At session-start the session brief payload may be printed before
 * the status is set. set_context::run joins its words and posts them, or null, to the tab's
 * context route.
 */
#include "cli/cmd_claude_hook_set_context.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <variant>

#include "agents/briefs.h"
#include "cli/agent_state_args.h"
#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/cmd_input_close.h"
#include "lib/env_text.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

// Compared whole after trimming, ignoring ASCII case, so "keep going" matches but "keep going now"
// does not.
constexpr std::string_view kContinuationPrompts[] = {"go",      "next",     "go on",     "resume",
                                                     "proceed", "continue", "keep going"};

// Each member is set only when the hook JSON holds it as a string.
struct HookInput {
  std::optional<std::string> session_id;
  std::optional<std::string> prompt;
  std::optional<std::string> tool_name;
  std::optional<std::string> message;
};

// Input that does not parse, or is not an object, yields a HookInput with every member empty, so
// the event is still handled.
HookInput parse_hook_input(std::string_view text) {
  HookInput in;
  lib::Result<model::JsonValue> v = model::parse_json_value(text);
  if (!v || !v->is_object()) return in;
  auto member = [&](const char* name) -> std::optional<std::string> {
    const auto it = v->find(name);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  in.session_id = member("session_id");
  in.prompt = member("prompt");
  in.tool_name = member("tool_name");
  in.message = member("message");
  return in;
}


// When the current directory can be read, the project brief assembled for it is merged with the
// agent brief; otherwise the agent brief alone is wrapped. The payload is printed followed by a
// newline.
void print_session_brief() {
  std::string text = agents::load_agent_brief_md();
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    const std::string project = agents::assemble_session_brief(cwd);
    text = agents::session_brief_text(text, project);
  }
  write_out(agents::session_start_payload(text) + "\n");
}

}  // namespace

bool is_continuation_prompt(std::string_view text) {
  // Only valid UTF-8 is trimmed; other input is compared as it is.
  const std::string_view t = lib::is_valid_utf8(text) ? lib::trim_ws(text) : text;
  for (std::string_view p : kContinuationPrompts) {
    if (lib::ascii_iequals(t, p)) return true;
  }
  return false;
}

// Returns nothing for a blank prompt, for one starting with "<" followed by an ASCII letter (such
// as "<cmd>"), for one starting with "--", and for a continuation word. Any other prompt is
// trimmed and cut to kContextMaxChars characters, e.g. "  fix the parser " gives "fix the parser".
// "< 3 items" is kept, because a space follows the "<".
std::optional<std::string> context_from_prompt(std::string_view prompt) {
  const std::string_view t = lib::trim_ws(prompt);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 2 && t[0] == '<' && ((t[1] >= 'a' && t[1] <= 'z') || (t[1] >= 'A' && t[1] <= 'Z'))) {
    return std::nullopt;
  }
  if (t.starts_with("--")) return std::nullopt;
  if (is_continuation_prompt(t)) return std::nullopt;
  return lib::truncate_chars(t, kContextMaxChars);
}

// Example: label "Edit", session_start true and id "s1" give --label=Edit, --kind, kHookAgentKind,
// --session=s1, --, thinking. The session id is added only when session_start is set.
std::vector<std::string> hook_status_args(std::string_view state, const std::optional<std::string>& label,
                                          bool session_start, const std::optional<std::string>& session_id) {
  std::vector<std::string> args;
  if (label) args.push_back("--label=" + *label);
  if (session_start) {
    args.emplace_back("--kind");
    args.emplace_back(kHookAgentKind);
    if (session_id) args.push_back("--session=" + *session_id);
  }
  args.emplace_back("--");
  args.emplace_back(state);
  return args;
}

// A missing or whitespace-only tab id means there is no tab to brief for.
bool hook_prints_brief() {
  const std::optional<std::string> tab = lib::env_text(kTabIdEnv);
  if (!tab || lib::trim_ws(*tab).empty()) return false;
  const char* no_brief = std::getenv(kNoBriefEnv);
  return no_brief == nullptr || *no_brief == '\0' || std::string_view(no_brief) == "0";
}

// Each recognised event ends in one set-status call whose result is ignored. An unknown event
// prints a message and returns 0 without that call. Only a missing event name returns 2.
int cmd_claude_hook(Args args, std::string_view stdin_text) {
  if (args.empty()) {
    write_err(kHookUsage);
    return 2;
  }
  const std::string& event = args[0];
  const HookInput in = parse_hook_input(stdin_text);
  std::vector<std::string> status;
  if (event == "session-start") {
    if (hook_prints_brief()) print_session_brief();
    status = hook_status_args("thinking", std::nullopt, true, in.session_id);
  } else if (event == "user-prompt") {
    if (in.prompt) {
      // The context is sent before the status, and its exit code is dropped, so a daemon failure
      // does not change the hook's result.
      if (std::optional<std::string> ctx = context_from_prompt(*in.prompt)) {
        // After "--", so a prompt that starts with "-" is never read as options.
        (void)set_context::run(std::vector<std::string>{"--", *ctx});
      }
    }
    status = hook_status_args("thinking", std::nullopt, false, std::nullopt);
  } else if (event == "pre-tool") {
    // The tool name becomes the status label.
    status = hook_status_args("thinking", in.tool_name, false, std::nullopt);
  } else if (event == "post-tool") {
    status = hook_status_args("thinking", std::nullopt, false, std::nullopt);
  } else if (event == "stop") {
    status = hook_status_args("waiting", std::nullopt, false, std::nullopt);
  } else if (event == "notification") {
    // The notification's message becomes the status label.
    status = hook_status_args("waiting", in.message, false, std::nullopt);
  } else if (event == "session-end") {
    (void)set_context::run(std::vector<std::string>{"--clear"});
    // The context is cleared first, then kClearLabel is passed as the label together with the idle
    // state.
    status = hook_status_args("idle", std::string(kClearLabel), false, std::nullopt);
  } else {
    write_err(fmt::format(fmt::runtime(kHookUnknownEvent), event) + "\n");
    return 0;
  }
  (void)cmd_set_status(status);
  return 0;
}

// Reads standard input to its end in 8192-byte chunks and retries any read interrupted by a
// signal. A read error stops the loop, keeping what was already read.
int claude_hook_entry(Args args) {
  std::string input;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or a read error keeping what was read
    input.append(buf, static_cast<std::size_t>(n));
  }
  return cmd_claude_hook(args, input);
}

// A parse result that is an exit code is returned as is. When no daemon is found, the command
// returns 0 and prints nothing; this happens before the text or the tab is checked.
int set_context::run(Args args) {
  auto parsed = SetContextCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const SetContextCli& a = std::get<SetContextCli>(parsed);
  auto api = discover_local_api();
  if (!api) return 0;
  std::optional<std::string> text;
  if (!a.clear) {
    std::string joined;
    // Words are joined with single spaces, e.g. ["fix", "tests"] gives "fix tests". A blank result
    // exits with 2.
    for (std::size_t i = 0; i < a.text.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += a.text[i];
    }
    if (lib::trim_ws(joined).empty()) {
      write_err(kSetContextNothing);
      return 2;
    }
    text = std::move(joined);
  }
  // --tab takes precedence over the environment's tab id, and an empty value counts as missing.
  const std::optional<std::string> tab = a.tab ? a.tab : lib::env_text(kTabIdEnv);
  if (!tab || tab->empty()) {
    write_err(kSetContextNoTab);
    return 1;
  }
  model::JsonValue body = model::JsonValue::object();
  // A null context in the body clears the line.
  body["context"] = text ? model::JsonValue(*text) : model::JsonValue(nullptr);
  auto sent = api_post_json(*api, tab_id_path(*tab) + std::string(kContextRouteSuffix), model::write_json_value(body));
  if (!sent) {
    write_err_line(kSetContextErrPrefix, sent.error().message);
    return 1;
  }
  write_out(a.clear ? kContextCleared : kContextSet);
  return 0;
}

}  // namespace quorvane::cli
