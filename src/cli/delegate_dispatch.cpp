#include "cli/delegate_dispatch.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <set>

#include "cli/client_handlers.h"
#include "cli/new_tab.h"
#include "cli/tab_list.h"
#include "lib/shell_quote.h"
#include "lib/utf8.h"
#include "lib/whole_number.h"
#include "model/json_writer.h"

namespace quorvane::cli::delegate {

namespace {

constexpr std::string_view kInputContentType = "application/octet-stream";
constexpr std::string_view kErrPrefix = "dispatch";

// Yields nothing when the value is not an object or the key is absent or not a string, so a
// numeric id counts the same as a missing one.
std::optional<std::string> string_member(const model::JsonValue& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runtime failures end with exit code 1, while usage errors from parse_dispatch_args use 2.
int fail(const std::string& message) {
  write_err_line(kErrPrefix, message);
  return 1;
}

// Tries three lookups in order: whatever resolve_tab_id accepts, then the first tab whose name
// equals the key exactly, then a case-insensitive substring of the name that must match exactly
// one tab. For example, the key "Build" against tabs named "build-a" and "rebuild" has no exact
// hit, and both names contain "build", so it fails as ambiguous.
lib::Result<std::string> resolve_existing(const LocalApi& api, const std::string& key) {
  if (auto r = resolve_tab_id(api, key); r.ok()) return r->id;
  auto tabs = fetch_tab_list(api);
  if (!tabs.ok()) return tabs.error();
  const model::JsonValue* chosen = nullptr;
  for (const auto& t : tabs.value()) {
    if (string_member(t, "name") == key) {
      chosen = &t;
      break;
    }
  }
  if (chosen == nullptr) {
    const std::string lowered = lower_text(key);
    std::size_t pos = 0;
    chosen = find_named_value(tabs.value(), pos, lowered);
    if (chosen == nullptr) return lib::Error(fmt::format(fmt::runtime(kNoTabMatches), key));
    // pos already stands one past the first hit, so this second search only looks at later tabs.
    if (find_named_value(tabs.value(), pos, lowered) != nullptr) {
      return lib::Error(fmt::format(fmt::runtime(kMultipleMatches), key));
    }
  }
  auto id = string_member(*chosen, "id");
  // A matched tab whose id is missing or not a string cannot be addressed, so the lookup fails.
  if (!id) return lib::Error(std::string(kTabMissingId));
  return *id;
}

// Waits until the tab's output has been still for 300 ms, at most 5 s after
// the prompt was typed. Failed reads count as empty output.
void settle(const LocalApi& api, const std::string& id, const Pace& pace) {
  // t0 is taken before the first sleep, so the overall cap also counts that initial pause.
  const auto t0 = pace.now();
  pace.sleep(kSettleFirst);
  std::string baseline = delegate_read_output(api, id).value_or(std::string());
  auto t1 = pace.now();
  for (;;) {
    const auto now = pace.now();
    // Stops at whichever limit comes first: the cap measured from typing, or the still period
    // measured from the last change.
    if (now - t0 >= kSettleCap || now - t1 >= kSettleStill) return;
    pace.sleep(kSettlePoll);
    std::string next = delegate_read_output(api, id).value_or(std::string());
    // Any change in output moves t1, which restarts the still period.
    if (next != baseline) {
      baseline = std::move(next);
      t1 = pace.now();
    }
  }
}

// Unlike settle, a failed read here ends the dispatch with exit code 1. It prints the last output
// it saw and returns 1 on timeout.
int watch(const LocalApi& api, const std::string& id, const DispatchOptions& o, const Pace& pace) {
  write_out(fmt::format(fmt::runtime(kWaiting), id, o.quiet, o.timeout));
  const auto w0 = pace.now();
  pace.sleep(kWatchFirst);
  auto first = delegate_read_output(api, id);
  if (!first.ok()) return fail(first.error().message);
  std::string baseline = std::move(first).value();
  auto changed = pace.now();
  bool timed_out = false;
  for (;;) {
    pace.sleep(kWatchPoll);
    auto next = delegate_read_output(api, id);
    if (!next.ok()) return fail(next.error().message);
    const auto now = pace.now();
    // The quiet check runs before the timeout check, so a poll that is both quiet enough and past
    // the timeout counts as finished, not timed out.
    if (next.value() == baseline && now - changed >= std::chrono::seconds(o.quiet)) break;
    if (next.value() != baseline) {
      baseline = std::move(next).value();
      changed = now;
    }
    // The timeout counts from w0, taken before the first sleep, not from the last change.
    if (now - w0 >= std::chrono::seconds(o.timeout)) {
      timed_out = true;
      break;
    }
  }
  std::string report = fmt::format(fmt::runtime(kReportHeader), id, timed_out ? kReportTimeout : "");
  report += baseline;
  // Makes sure the end marker starts on its own line even when the output is empty or lacks a
  // final newline.
  if (baseline.empty() || baseline.back() != '\n') report += '\n';
  report += kReportEnd;
  write_out(report);
  return timed_out ? 1 : 0;
}

// The prompt bytes go in unquoted. With submit set, a carriage return follows once the output has
// settled; otherwise the prompt stays typed but unsent.
int dispatch_to(const LocalApi& api, const DispatchOptions& o, const Pace& pace) {
  auto id = resolve_existing(api, *o.to);
  if (!id.ok()) return fail(id.error().message);
  if (auto s = delegate_post_input(api, id.value(), *o.prompt); !s.ok()) return fail(s.error().message);
  if (o.submit) {
    settle(api, id.value(), pace);
    if (auto s = delegate_post_input(api, id.value(), "\r"); !s.ok()) return fail(s.error().message);
  }
  write_out(fmt::format(fmt::runtime(kDispatched), id.value()));
  return o.wait ? watch(api, id.value(), o, pace) : 0;
}

int dispatch_new(const LocalApi& api, const DispatchOptions& o, const Pace& pace) {
  auto before = fetch_tab_list(api);
  if (!before.ok()) return fail(before.error().message);
  // Ids present before the post let by_growth recognise the new tab.
  std::set<std::string> known;
  for (const auto& t : before.value()) {
    if (auto id = string_member(t, "id")) known.insert(*id);
  }
  // The cwd, when given, is escaped as a JSON string; otherwise an empty object is posted.
  std::string body = "{}";
  if (o.cwd) {
    body = "{\"cwd\":";
    model::append_json_string(body, *o.cwd);
    body += "}";
  }
  auto posted = post_new_tab(api, body);
  if (!posted.ok()) return fail(fmt::format(fmt::runtime(kPostTabs), posted.error().message));
  // Without an id in the answer, the new tab is the first listed whose id
  // was not listed before.
  const NewTabPick by_growth = [&known](const TabList& tabs) -> const model::JsonValue* {
    for (const auto& t : tabs) {
      auto tid = string_member(t, "id");
      if (tid && known.count(*tid) == 0) return &t;
    }
    return nullptr;
  };
  auto found = await_new_tab(api, pace, kNewTabPoll, kNewTabWait, pick_new_tab(posted.value(), by_growth), true);
  if (!found.ok()) return fail(found.error().message);
  // A successful wait that found no tab means it ran out of time.
  if (!found.value()) return fail(fmt::format(fmt::runtime(kNoNewTab), kNewTabWaitSecs));
  const std::string id = string_member(*found.value(), "id").value_or(std::string());
  write_out(fmt::format(fmt::runtime(kCreated), id));
  // A failure to resolve the new tab stops the dispatch, but the rename request's own result is
  // discarded, so a failed rename does not.
  if (o.name) {
    auto resolved = resolve_tab_id(api, id);
    if (!resolved.ok()) return fail(fmt::format(fmt::runtime(kResolveNewTab), resolved.error().message));
    std::string rename = "{\"name\":";
    model::append_json_string(rename, *o.name);
    rename += "}";
    (void)api_post_json_request(api, tab_index_path(resolved->index) + "/rename").send_discarding(rename);
  }
  pace.sleep(kBeforeLaunch);
  // Quoting makes the whole prompt reach the command as one shell word. The carriage return at the
  // end runs the line.
  const std::string quoted = lib::shell_quote(*o.prompt);
  if (auto s = delegate_post_input(api, id, o.cmd + " " + quoted + "\r"); !s.ok()) return fail(s.error().message);
  write_out(fmt::format(fmt::runtime(kLaunched), o.cmd, quoted));
  return o.wait ? watch(api, id, o, pace) : 0;
}

}  // namespace

// Returns either options or an exit code. Help returns 0 at the point it is reached, after any
// earlier word has already been checked. A value option at the end clears its slot. A non-numeric
// --quiet or --timeout value is consumed but keeps the default. A later --prompt silently replaces
// an earlier one.
std::variant<DispatchOptions, int> parse_dispatch_args(Args words) {
  if (words.empty()) {
    write_err(kExactlyOne);
    return 2;
  }
  DispatchOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_next = i + 1 < words.size();
    if (w == "-h" || w == "--help") {
      write_err(kHelp);
      return 0;
    }
    if (w == "--new") {
      o.new_tab = true;
    } else if (w == "--wait") {
      o.wait = true;
    } else if (w == "--no-submit") {
      o.submit = false;
    } else if (w == "--to" || w == "--prompt" || w == "--name" || w == "--cwd") {
      std::optional<std::string>& slot = w == "--to" ? o.to : w == "--prompt" ? o.prompt : w == "--name" ? o.name : o.cwd;
      slot = has_next ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (w == "--cmd") {
      if (has_next) o.cmd = words[++i];
    } else if (w == "--quiet" || w == "--timeout") {
      if (!has_next) continue;
      if (const auto n = lib::parse_whole_number(words[++i])) (w == "--quiet" ? o.quiet : o.timeout) = *n;
    } else if (w.starts_with('-') || o.prompt) {
      write_err(fmt::format(fmt::runtime(kUnexpected), w));
      return 2;
    } else {
      o.prompt = w;
    }
  }
  // Exactly one of --to and --new must be given. A trailing "--to" leaves to empty, so without
  // --new it fails here.
  if (o.to.has_value() == o.new_tab) {
    write_err(kExactlyOne);
    return 2;
  }
  if (!o.prompt) {
    write_err(kNeedsPrompt);
    return 2;
  }
  return o;
}

std::string lower_text(std::string_view text) {
  // The locale is created once per process. If C.UTF-8 cannot be created, only ASCII letters are
  // lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  // An ill-formed sequence decodes as U+FFFD over its maximal ill-formed
  // subpart, which lowers to itself.
  for (std::size_t i = 0; i < text.size();) {
    const lib::Utf8Step step = lib::decode_utf8_at(text, i);
    i += step.length;
    const char32_t cp = step.code_point;
    char32_t low = cp;
    if (utf8 != static_cast<locale_t>(0)) {
      low = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    } else if (cp >= 'A' && cp <= 'Z') {
      // Moves ASCII capitals by 32, so 'A' (65) becomes 'a' (97).
      low = cp + 32;
    }
    lib::append_utf8(out, low);
  }
  return out;
}

// pos is read and written. On a hit it is left one past the matching tab so the next call
// continues from there; on no hit it ends at tabs.size(). A tab without a string name counts as an
// empty name.
const model::JsonValue* find_named_value(const std::vector<model::JsonValue>& tabs, std::size_t& pos,
                                         std::string_view lowered_key) {
  for (; pos < tabs.size(); ++pos) {
    const std::string name = string_member(tabs[pos], "name").value_or(std::string());
    if (lower_text(name).find(lowered_key) != std::string::npos) return &tabs[pos++];
  }
  return nullptr;
}

// The bytes are posted to the tab's input as an octet stream. A failure message names the tab id.
lib::Status delegate_post_input(const LocalApi& api, std::string_view tab_id, std::string_view bytes) {
  auto s = api_request(api, "POST", tab_id_path(tab_id) + "/input", kInputContentType).send_discarding(bytes);
  if (!s.ok()) return lib::Error(fmt::format(fmt::runtime(kPostInput), tab_id, s.error().message));
  return lib::Status::Ok();
}

lib::Result<std::string> delegate_read_output(const LocalApi& api, std::string_view tab_id) {
  // The body is capped at kMaxOutputBytes. An oversized body is reported with the read-output text
  // and other failures with the get-output text.
  auto r = api_get(api, tab_id_path(tab_id) + "/output").max_body(kMaxOutputBytes).send();
  if (!r.ok()) {
    const auto& fmt_text = is_body_too_large(r.error()) ? kReadOutput : kGetOutput;
    return lib::Error(fmt::format(fmt::runtime(fmt_text), tab_id, r.error().message));
  }
  // Rejecting bodies that are not valid UTF-8 means callers only ever compare and print valid
  // text.
  if (!lib::is_valid_utf8(r->body)) {
    return lib::Error(fmt::format(fmt::runtime(kReadOutput), tab_id, kNotUtf8Text));
  }
  return std::move(r->body);
}

int dispatch(const DispatchOptions& o, const Pace& pace) {
  auto local = discover_local_api();
  if (!local.ok()) return fail(local.error().message);
  // Dispatches into an existing tab when --to was given and into a new tab otherwise. The parse
  // step ensures exactly one of these.
  return o.to ? dispatch_to(local.value(), o, pace) : dispatch_new(local.value(), o, pace);
}

int run(Args args) {
  auto parsed = parse_dispatch_args(args);
  // Usage results are returned as they are, including 0 after help was printed.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  return dispatch(std::get<DispatchOptions>(parsed), real_pace());
}

}  // namespace quorvane::cli::delegate
