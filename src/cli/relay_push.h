// Handing this machine's coding-agent login to the egress proxy at the end
// of the relay chain (`relay push-credentials`), and the relay settings
// request the `relay` command shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/client_api.h"
#include "lib/result.h"

namespace quorvane::cli {

// POST /relay-config with `json` as the body; the reply is not read.
lib::Status post_relay_config(const LocalApi& api, std::string_view json);

// The string member `name` of `text` read as a JSON object; nothing for
// unparsable text, another JSON type, a missing or non-string member.
std::optional<std::string> json_string_member(std::string_view text, std::string_view name);

// Whether credentials may be sent to this base URL: https, or plain http to
// a loopback host (localhost, 127.0.0.0/8, ::1).
bool credentials_url_allowed(std::string_view url);

// The push itself; returns the exit code.
int push_credentials();

}  // namespace quorvane::cli
