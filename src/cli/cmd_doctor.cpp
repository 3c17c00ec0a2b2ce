/*
 * Runs the relay-chain checks and prints one marked line per check, with a hint line under each
 * warning or problem. run_doctor takes everything from DoctorInputs: the preferences, the token
 * path, the home directory, and function slots for daemon discovery and HTTP probes. cmd_doctor
 * fills those slots with the libcurl-based probes. Each check returns a CheckOutcome variant,
 * which print_check renders and counts. With --fix, approve_relay_key rewrites the settings file
 * under $HOME before the approval check reads it, so that check reports the state after the fix.
 */
#include "cli/cmd_doctor.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "cli/client_handlers.h"
#include "cli/client_io.h"
#include "cli/columns.h"
#include "lib/debug_quote.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/sys_error.h"
#include "lib/text.h"
#include "lib/token_file.h"
#include "lib/utf8.h"
#include "remote/curl_handle.h"
#include "remote/curl_header.h"
#include "remote/curl_tls_policy.h"
#include "remote/remote_request.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// Line prefixes for ok, warning and problem results; print_check puts one in front of each check's
// title.
constexpr std::string_view kMarkOk = "  \xE2\x9C\x93 ";
constexpr std::string_view kMarkWarning = "  \xE2\x97\x8B ";
constexpr std::string_view kMarkProblem = "  \xE2\x9C\x97 ";
constexpr std::string_view kArrow = " \xE2\x86\x92 ";
constexpr std::string_view kRelayUserAgent = "quorvane/0.5.0-dev (relay)";
constexpr std::string_view kHelloPath = "/relay/anthropic/api/hello";
constexpr std::string_view kUsagePath = "/me/usage";
constexpr std::string_view kSettingsName = ".claude.json";
constexpr std::string_view kTmpSuffix = ".quorvane-tmp";
// A reply body larger than 10 × 1024 × 1024 bytes makes the probe fail; see on_body.
constexpr std::size_t kMaxProbeBody = 10 * 1024 * 1024;
constexpr long kProbeConnectTimeoutSeconds = 10;
// Characters of an unexpected reply's body shown as the hint.
constexpr std::size_t kHintBodyChars = 120;
// Cap on the exit status: run_doctor returns min(problems, 100).
constexpr unsigned kMaxExitProblems = 100;

constexpr std::string_view kTokenHint = "it is minted on first use \xE2\x80\x94 start quorvane once";
constexpr std::string_view kRejectedHint =
    "Claude Code is IGNORING ANTHROPIC_API_KEY and using your Claude login instead, so the relay sees an OAuth "
    "token. Fix: `quorvane doctor --fix`, or move that entry from \"rejected\" to \"approved\" in ~/.claude.json, "
    "then restart the tabs.";
constexpr std::string_view kUnansweredHint =
    "Claude Code will ask \"Do you want to use this API key?\" on the next tab. Answering no breaks the relay "
    "silently \xE2\x80\x94 run `quorvane doctor --fix` to pre-approve it.";

// Pads by character count rather than bytes, so titles with multi-byte characters still line up. A
// title already at or over kCheckTitleWidth is left as it is; e.g. "relay mode" (10 characters)
// gets kCheckTitleWidth − 10 spaces.
std::string pad_title(std::string_view title) {
  std::string out(title);
  const std::size_t n = lib::count_chars(title);
  if (n < kCheckTitleWidth) out.append(kCheckTitleWidth - n, ' ');
  return out;
}

std::string base_of(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// libcurl write callback that appends each chunk to the reply body. Once the body would pass
// kMaxProbeBody, it returns 0, which is less than the chunk length, and libcurl then aborts the
// transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (body->size() + len > kMaxProbeBody) return 0;
  body->append(data, len);
  return len;
}

// A GET with a 10 s connect time-out and no other; statuses come back as
// replies. An https URL is verified by the endpoint's pin when it has one,
// else by the default CA and host-name checks.
lib::Result<ApiReply> probe_with_pin(const std::string& url, const std::vector<std::string>& headers,
                                     std::string_view label, std::string_view cert_sha256) {
  quorvane::remote::init_curl_once();
  quorvane::remote::CurlHandle handle(curl_easy_init());
  if (!handle) return lib::Error("could not create an HTTP client");
  CURL* c = handle.get();
  quorvane::remote::CurlSlist list;
  for (const auto& h : headers) quorvane::remote::append_header(list, h.c_str());
  ApiReply reply;
  quorvane::remote::PinCheck pin;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Only http and https are allowed, no signals are used for time-outs, and NOPROXY "*" bypasses
  // every proxy.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  quorvane::remote::apply_connection_options(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kProbeConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kRelayUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  quorvane::remote::apply_tls_policy(c, url, cert_sha256, pin);
  const CURLcode rc = curl_easy_perform(c);
  // A recorded pin mismatch is reported ahead of the transfer result, through pin_mismatch_message
  // with the expected and live values. A transfer error comes next, using the error buffer's text
  // when curl wrote one.
  if (pin.mismatch) return lib::Error(quorvane::remote::pin_mismatch_message(label, cert_sha256, pin.live));
  if (rc != CURLE_OK) return lib::Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  // Any HTTP status, 4xx and 5xx included, comes back as a reply for the caller to judge.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// A probe with no label and no pin, so an https URL gets the default checks.
lib::Result<ApiReply> probe_get(const std::string& url, const std::vector<std::string>& headers) {
  return probe_with_pin(url, headers, {}, {});
}

// The /me/usage probe of the relay target: its relay token, its
// access-gateway values (the secret as stored, even when empty) and its pin.
lib::Result<ApiReply> usage_probe(const model::RemoteEndpoint& ep) {
  std::vector<std::string> headers{quorvane::remote::curl_header_line("x-api-key", ep.relay_token)};
  // The two access headers are sent together, and only when a client id is set.
  if (!ep.cf_access_client_id.empty()) {
    headers.push_back(quorvane::remote::curl_header_line("CF-Access-Client-Id", ep.cf_access_client_id));
    headers.push_back(quorvane::remote::curl_header_line("CF-Access-Client-Secret", ep.cf_access_client_secret));
  }
  return probe_with_pin(base_of(ep.url) + std::string(kUsagePath), headers, ep.label, ep.cert_sha256);
}

// Both an open failure and a parse failure give nothing; gate_check reports either as unreadable.
std::optional<model::JsonValue> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = model::parse_json_value(ss.str());
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.value());
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// daemon is empty when the daemon's mode could not be read, and then the disk setting decides.
// Disk on is ok unless the daemon says off, which is a problem. Disk off is always a warning, with
// its own wording when the daemon says on.
CheckOutcome relay_mode_check(bool disk, std::optional<bool> daemon) {
  if (disk && daemon != false) return CheckOk{"on"};
  if (disk) {
    return CheckProblem{"on on disk, OFF in the running daemon",
                        "the config changed but the daemon was never restarted \xE2\x80\x94 restart quorvane"};
  }
  if (daemon == true) {
    return CheckWarning{"on in the running daemon, off on disk",
                        "a restart will turn it off \xE2\x80\x94 `quorvane relay on` to persist it"};
  }
  return CheckWarning{"off", "`quorvane relay on` to route tabs through the proxy"};
}

// The rejected list is checked before the approved list, so a suffix listed in both is a problem.
// Entries must equal the token's suffix exactly.
CheckOutcome gate_check(const DoctorInputs& in, std::string_view suffix) {
  if (!in.home) return CheckWarning{"no $HOME", "cannot check Claude Code's API-key approvals"};
  const fs::path path = *in.home / kSettingsName;
  const auto doc = read_json_file(path);
  if (!doc) {
    return CheckWarning{fmt::format("{} unreadable", path.string()),
                        "Claude Code has not run yet, or the file is not JSON"};
  }
  if (contains(api_key_responses(*doc, "rejected"), suffix)) {
    return CheckProblem{fmt::format("relay token ({}{}) is in customApiKeyResponses.rejected", kEllipsis, suffix),
                        std::string(kRejectedHint)};
  }
  if (contains(api_key_responses(*doc, "approved"), suffix)) {
    return CheckOk{fmt::format("relay token approved in Claude Code ({}{})", kEllipsis, suffix)};
  }
  return CheckWarning{fmt::format("relay token ({}{}) has no recorded answer", kEllipsis, suffix),
                      std::string(kUnansweredHint)};
}

// Sends the token from disk to the local daemon's hello path. Only a transport error or a 401 is a
// problem; any other status, e.g. 404 or 500, is reported as ok with its number.
CheckOutcome local_relay_check(const DoctorInputs& in, const std::string& token) {
  auto api = in.discover();
  if (!api.ok()) {
    return CheckWarning{fmt::format("no local daemon found: {}", api.error().message),
                        "start quorvane, or this is a machine that only holds config"};
  }
  const std::string url = base_of(api->base_url) + std::string(kHelloPath);
  auto reply = in.probe(url, {"x-api-key: " + token});
  if (!reply.ok()) return CheckProblem{fmt::format("{}: {}", url, reply.error().message), "is the daemon running?"};
  if (reply->status == 401) {
    return CheckProblem{fmt::format("{} refused the token on disk (401)", url),
                        "the running daemon holds a different relay token than the file \xE2\x80\x94 restart it"};
  }
  return CheckOk{fmt::format("{} \xE2\x86\x92 {}", url, reply->status)};
}

CheckOutcome running_tabs_check(const DoctorInputs& in, const std::string& token) {
  std::error_code ec;
  // Entries that cannot be opened are skipped. An iteration error ends the scan, and the counts
  // gathered so far are used.
  fs::directory_iterator it(in.proc_root, ec);
  if (ec) return CheckWarning{"cannot read /proc", "skipping the running-tab check"};
  unsigned relayed = 0;
  unsigned stale = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only names made entirely of digits are process directories.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream env(in.proc_root / name / "environ", std::ios::binary);
    if (!env) continue;
    std::stringstream ss;
    ss << env.rdbuf();
    const std::string all = ss.str();
    bool is_relayed = false;
    std::optional<std::string> key;
    std::size_t pos = 0;
    // environ holds NUL-separated entries. The loop also visits the empty piece after the last
    // NUL, which matches neither test.
    while (pos <= all.size()) {
      std::size_t end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      const std::string_view entry(all.data() + pos, end - pos);
      // A process counts as relayed when its base-URL entry ends with the relay path. Its token is
      // the value of its first API-key entry, taken after the 18-character prefix.
      if (entry.starts_with("ANTHROPIC_BASE_URL=") && entry.ends_with("/relay/anthropic")) is_relayed = true;
      if (!key && entry.starts_with("ANTHROPIC_API_KEY=")) key = std::string(entry.substr(18));
      pos = end + 1;
    }
    if (!is_relayed) continue;
    ++relayed;
    // A relayed process with no key, or with a key other than the file's token, is counted as
    // stale.
    if (!key || *key != token) ++stale;
  }
  if (relayed == 0) return CheckWarning{"no relayed processes running", "open a claude tab, or relay mode is off"};
  if (stale > 0) {
    return CheckProblem{
        fmt::format("{} of {} relayed process(es) carry an OLD token", stale, relayed),
        "their environment was fixed when they spawned \xE2\x80\x94 restart quorvane, or open new tabs"};
  }
  return CheckOk{fmt::format("{} relayed process(es), all on the current token", relayed)};
}

// Judges the /me/usage reply. Status 200 is ok and names the account email when the body has one;
// 401 or 403 is a problem; any other status is a warning whose hint is the start of the body.
CheckOutcome remote_check(const DoctorInputs& in, const model::RemoteEndpoint& ep) {
  const std::string usage_url = base_of(ep.url) + std::string(kUsagePath);
  auto reply = in.usage(ep);
  if (!reply.ok()) {
    return CheckProblem{fmt::format("{}: {}", usage_url, reply.error().message),
                        "is the proxy up, and is the URL right?"};
  }
  if (reply->status == 200) {
    std::string who = "key accepted";
    if (auto doc = model::parse_json_value(reply->body); doc.ok() && doc->is_object()) {
      const auto acc = doc->find("account");
      if (acc != doc->end() && acc->is_object()) {
        const auto email = acc->find("email");
        // Escaped because the email is text taken from the remote reply.
        if (email != acc->end() && email->is_string()) who = lib::escape_controls(email->get<std::string>());
      }
    }
    return CheckOk{fmt::format("{} accepts our key ({})", ep.url, who)};
  }
  if (reply->status == 401 || reply->status == 403) {
    return CheckProblem{fmt::format("{} rejected our key ({})", ep.url, reply->status),
                        "the key was revoked, disabled or mistyped \xE2\x80\x94 mint a new one on the proxy"};
  }
  // The body is first made valid UTF-8, then cut to kHintBodyChars characters, then has its
  // control characters escaped.
  const std::string hint = lib::escape_controls(lib::truncate_chars(lib::utf8_lossy(reply->body), kHintBodyChars));
  return CheckWarning{fmt::format("{} \xE2\x86\x92 {}", usage_url, reply->status), hint};
}

}  // namespace

// Renders one outcome and counts each warning or problem in tally; an ok line has no hint. The
// hint line is indented by 4 + kCheckTitleWidth spaces and begins with the arrow.
std::string print_check(DoctorTally& tally, std::string_view title, const CheckOutcome& outcome) {
  const std::string head = pad_title(title) + " ";
  const std::string hint_indent = std::string(4 + kCheckTitleWidth, ' ') + std::string(kArrow);
  if (const auto* ok = std::get_if<CheckOk>(&outcome)) return std::string(kMarkOk) + head + ok->detail + "\n";
  if (const auto* w = std::get_if<CheckWarning>(&outcome)) {
    ++tally.warnings;
    return std::string(kMarkWarning) + head + w->detail + "\n" + hint_indent + w->hint + "\n";
  }
  const auto& p = std::get<CheckProblem>(outcome);
  ++tally.problems;
  return std::string(kMarkProblem) + head + p.detail + "\n" + hint_indent + p.hint + "\n";
}

// Each step moves back past continuation bytes (10xxxxxx) to a lead byte, so a character is never
// split. A 25-character ASCII token keeps its last 20 characters, a shorter token is returned
// whole, and an empty token gives an empty suffix.
std::string relay_key_suffix(std::string_view token) {
  // Walk back over at most 20 UTF-8 scalars.
  std::size_t start = token.size();
  std::size_t taken = 0;
  while (start > 0 && taken < kRelayKeySuffixChars) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) --start;
    ++taken;
  }
  return std::string(token.substr(start));
}

// Returns the string entries of customApiKeyResponses[list]. A missing or wrongly typed level
// gives an empty list, and entries that are not strings are skipped.
std::vector<std::string> api_key_responses(const model::JsonValue& doc, std::string_view list) {
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  const auto responses = doc.find("customApiKeyResponses");
  if (responses == doc.end() || !responses->is_object()) return out;
  const auto arr = responses->find(std::string(list));
  if (arr == responses->end() || !arr->is_array()) return out;
  for (const auto& v : *arr) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Rebuilds the array without any string equal to text, so every duplicate is removed too. A value
// that is not an array is left untouched.
void json_array_remove_string(model::JsonValue& array, std::string_view text) {
  if (!array.is_array()) return;
  model::JsonValue kept = model::JsonValue::array();
  for (auto& v : array) {
    if (!(v.is_string() && v.get<std::string>() == text)) kept.push_back(std::move(v));
  }
  array = std::move(kept);
}

// Returns true after writing the file, and false when nothing changed, i.e. the suffix was already
// approved and not listed as rejected. A missing customApiKeyResponses is created with empty
// approved and rejected arrays. The suffix is removed from rejected and added to approved once.
lib::Result<bool> approve_relay_key(const fs::path& path, std::string_view suffix) {
  auto read = lib::read_file_os_error(path);
  if (!read.ok()) return lib::Error(fmt::format("read {}: {}", path.string(), read.error().message));
  auto parsed = model::parse_json_value(*read);
  if (!parsed.ok()) return lib::Error(fmt::format("parse {}: {}", path.string(), parsed.error().message));
  model::JsonValue doc = std::move(parsed.value());
  if (!doc.is_object()) return lib::Error("~/.claude.json is not an object");
  if (!doc.contains("customApiKeyResponses")) {
    doc["customApiKeyResponses"] = {{"approved", model::JsonValue::array()}, {"rejected", model::JsonValue::array()}};
  }
  model::JsonValue& responses = doc["customApiKeyResponses"];
  if (!responses.is_object()) return lib::Error("customApiKeyResponses is not an object");
  bool changed = false;
  if (responses.contains("rejected") && responses["rejected"].is_array()) {
    const std::size_t before = responses["rejected"].size();
    json_array_remove_string(responses["rejected"], suffix);
    changed = responses["rejected"].size() != before;
  }
  if (!responses.contains("approved")) responses["approved"] = model::JsonValue::array();
  model::JsonValue& approved = responses["approved"];
  if (!approved.is_array()) return lib::Error("approved is not an array");
  if (!contains(api_key_responses(doc, "approved"), suffix)) {
    approved.push_back(std::string(suffix));
    changed = true;
  }
  if (!changed) return false;

  // Written beside the file the name points to (a symlink stays one), with
  // that file's mode, then renamed over it.
  std::error_code ec;
  fs::path target = fs::is_symlink(path, ec) ? fs::canonical(path, ec) : path;
  if (ec) return lib::Error(fmt::format("read {}: {}", path.string(), lib::os_error_text(ec.value())));
  const fs::path tmp = fs::path(target.string() + std::string(kTmpSuffix));
  struct stat st {};
  // Keeps the permission bits of the file being replaced, or uses 0600 when it cannot be stat'ed.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const std::string text = model::write_json_value(doc, model::JsonStyle::kPretty);
  // O_EXCL makes the write fail when a temp file of that name already exists, rather than writing
  // through it. fchmod then sets the mode exactly, because open's mode is reduced by the umask.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return lib::Error(fmt::format("write {}: {}", tmp.string(), lib::os_error_text(errno)));
  lib::Status written = ::fchmod(fd, mode) == 0 ? lib::Status::Ok() : lib::make_error(lib::os_error_text(errno));
  if (written.ok()) written = lib::write_fully(fd, text);
  // Synced before the rename, so the new content is on disk before it takes the old name.
  if (written.ok()) written = lib::sync_fd(fd);
  ::close(fd);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return lib::Error(fmt::format("write {}: {}", tmp.string(), written.error().message));
  }
  // rename replaces the target in one step. On any failure the temp file is removed and the
  // original file is left as it was.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return lib::Error(fmt::format("rename into {}: {}", target.string(), lib::os_error_text(err)));
  }
  return true;
}

// Appends the report to out and returns the exit status: 0 when every check was ok, otherwise the
// problem count capped at kMaxExitProblems. Warnings alone therefore print a summary but still
// return 0.
int run_doctor(const DoctorInputs& in, bool fix, std::string& out) {
  DoctorTally tally;
  out += "relay chain\n\n";

  std::optional<bool> daemon_mode;
  // The daemon's mode is read from GET /relay-config. Any failure, or a mode that is not a
  // boolean, leaves it unknown.
  if (auto api = in.discover(); api.ok()) {
    if (auto reply = api_get(*api, "/relay-config").send(); reply.ok()) {
      if (auto doc = model::parse_json_value(reply->body); doc.ok() && doc->is_object()) {
        const auto m = doc->find("mode");
        if (m != doc->end() && m->is_boolean()) daemon_mode = m->get<bool>();
      }
    }
  }
  out += print_check(tally, "relay mode", relay_mode_check(in.prefs.relay_mode, daemon_mode));
  // An instance with relay_egress set always gets this problem line.
  if (in.prefs.relay_egress) {
    out += print_check(tally, "egress role",
                       CheckProblem{"relay_egress is set on this instance",
                                    "the egress role moved to the quorvane-proxy package; `quorvane relay egress off`"});
  }

  const model::RemoteEndpoint* target = nullptr;
  // The target is the endpoint whose id equals relay_endpoint_id; an id that matches no endpoint
  // is reported as no endpoint selected.
  if (in.prefs.relay_endpoint_id) {
    for (const auto& ep : in.prefs.remote_endpoints) {
      if (ep.id == *in.prefs.relay_endpoint_id) {
        target = &ep;
        break;
      }
    }
  }
  if (!target) {
    out += print_check(tally, "relay target", CheckProblem{"no endpoint selected", "`quorvane relay via <label>`"});
  } else if (target->relay_token.empty()) {
    out += print_check(tally, "relay target",
                       CheckProblem{fmt::format("{} ({}) has no relay token", target->label, target->url),
                                    "`quorvane remote add --label <l> --url <u> --relay-token <key>`"});
  } else {
    out += print_check(tally, "relay target", CheckOk{fmt::format("{} \xE2\x86\x92 {}", target->label, target->url)});
  }

  std::optional<std::string> token;
  // The token file is read with a size limit and then trimmed. A read error or a blank file is a
  // problem and skips every token-based check below.
  if (auto read = lib::read_regular_file_os_error(in.relay_token_path, lib::kSmallFileMax); !read.ok()) {
    out += print_check(tally, "relay token",
                       CheckProblem{fmt::format("read {}: {}", in.relay_token_path.string(), read.error().message),
                                    std::string(kTokenHint)});
  } else if (const std::string trimmed(lib::trim_ws(*read)); trimmed.empty()) {
    out += print_check(tally, "relay token",
                       CheckProblem{fmt::format("{} is empty", in.relay_token_path.string()), std::string(kTokenHint)});
  } else {
    out += print_check(tally, "relay token",
                       CheckOk{fmt::format("{} chars, {}", lib::count_chars(trimmed), in.relay_token_path.string())});
    token = trimmed;
  }

  if (token) {
    const std::string suffix = relay_key_suffix(*token);
    // The fix runs before the gate check, so that check sees the file after the change. Nothing is
    // printed when the key was already approved.
    if (fix) {
      if (!in.home) {
        out += std::string(kMarkProblem) + pad_title("fix failed") + " no $HOME\n";
      } else {
        auto fixed = approve_relay_key(*in.home / kSettingsName, suffix);
        if (!fixed.ok()) {
          out += std::string(kMarkProblem) + pad_title("fix failed") + " " + fixed.error().message + "\n";
        } else if (*fixed) {
          out += std::string(kMarkOk) + pad_title("fixed") + " approved the relay token in ~/.claude.json\n";
        }
      }
    }
    out += print_check(tally, "claude api-key gate", gate_check(in, suffix));
    out += print_check(tally, "local relay", local_relay_check(in, *token));
    out += print_check(tally, "running tabs", running_tabs_check(in, *token));
  }
  // The remote check needs a target that has its own relay token; it does not depend on the local
  // token file.
  if (target && !target->relay_token.empty()) out += print_check(tally, "remote", remote_check(in, *target));

  out += "\n";
  if (tally.problems == 0 && tally.warnings == 0) {
    out += "all good.\n";
    return 0;
  }
  // The --fix hint is added only when there are problems and --fix was not given.
  out += fmt::format("{} problem(s), {} warning(s).{}\n", tally.problems, tally.warnings,
                     tally.problems > 0 && !fix ? " Some are fixable: `quorvane doctor --fix`." : "");
  return static_cast<int>(std::min(tally.problems, kMaxExitProblems));
}

// Fills DoctorInputs from the real preferences, token path and $HOME, and puts daemon discovery
// and the libcurl probes into its function slots. The report is written in one piece after every
// check has run.
int cmd_doctor(bool fix) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  DoctorInputs in;
  in.prefs = storage::load_preferences(lib::config_dir());
  in.relay_token_path = lib::relay_token_path();
  // With HOME unset, home stays empty: the gate check then warns and --fix fails.
  if (const char* home = std::getenv("HOME"); home != nullptr) in.home = fs::path(home);
  in.discover = [] { return discover_local_api(); };
  in.probe = probe_get;
  in.usage = usage_probe;
  std::string out;
  const int status = run_doctor(in, fix, out);
  write_out(out);
  return status;
}

}  // namespace quorvane::cli
