// `quorvane doctor`: checks every link the relay of upstream AI API traffic
// depends on, one line per check, then a summary; the exit status is the
// number of problems (at most 100). With --fix it first approves the relay
// token in the coding agent's settings file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/client_api.h"
#include "lib/result.h"
#include "model/json_record.h"
#include "model/preferences.h"

namespace quorvane::cli {

// Width the check titles are padded to, in characters.
inline constexpr std::size_t kCheckTitleWidth = 22;
inline constexpr std::size_t kRelayKeySuffixChars = 20;

struct CheckOk {
  std::string detail;
};
struct CheckWarning {
  std::string detail;
  std::string hint;
};
struct CheckProblem {
  std::string detail;
  std::string hint;
};
using CheckOutcome = std::variant<CheckOk, CheckWarning, CheckProblem>;

struct DoctorTally {
  unsigned problems = 0;
  unsigned warnings = 0;
};

// The check's lines (with the trailing newline); counts the outcome.
std::string print_check(DoctorTally& tally, std::string_view title, const CheckOutcome& outcome);

// The last 20 characters of the token (the whole token when shorter).
std::string relay_key_suffix(std::string_view token);

// customApiKeyResponses.<list> string elements, in order.
std::vector<std::string> api_key_responses(const model::JsonValue& doc, std::string_view list);
void json_array_remove_string(model::JsonValue& array, std::string_view text);

// The fix: approves `suffix` in the settings file at `path`. Ok(true) when
// the file was rewritten, Ok(false) when nothing needed changing; else the
// failure text. The file keeps its old content on every failure.
lib::Result<bool> approve_relay_key(const std::filesystem::path& path, std::string_view suffix);

// Everything the doctor reads from the machine, replaceable by tests.
struct DoctorInputs {
  model::Preferences prefs;
  std::filesystem::path relay_token_path;
  std::optional<std::filesystem::path> home;  // none: HOME not set
  std::filesystem::path proc_root = "/proc";
  std::function<lib::Result<LocalApi>()> discover;
  // GET url with the given header lines: connect time-out 10 s, statuses
  // returned as replies; the relay user agent.
  std::function<lib::Result<ApiReply>(const std::string& url, const std::vector<std::string>& headers)> probe;
  // The /me/usage probe of the relay target (its TLS policy applied).
  std::function<lib::Result<ApiReply>(const model::RemoteEndpoint& ep)> usage;
};

// Runs the checks; appends the output to `out`; returns the exit status.
int run_doctor(const DoctorInputs& in, bool fix, std::string& out);

int cmd_doctor(bool fix);

}  // namespace quorvane::cli
