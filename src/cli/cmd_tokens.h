// The token, rotate-tokens and reset-master-token commands. None writes a
// file: the daemon rewrites api.token itself on a reset.
#pragma once

#include <string_view>

namespace quorvane::cli {

inline constexpr std::string_view kTokenName = "token";
inline constexpr std::string_view kRotateTokensName = "rotate-tokens";
inline constexpr std::string_view kResetMasterTokenName = "reset-master-token";
inline constexpr std::string_view kTokenBaseUrl = "# API base URL: {}\n";
inline constexpr std::string_view kTokenExample =
    "# e.g. curl -s {}/tabs -H \"Authorization: Bearer $(quorvane token)\"\n";
inline constexpr std::string_view kRotated = "\u2713 revoked share tokens on {} tab(s) \u2014 old share links now 401\n";
inline constexpr std::string_view kMasterTokenReset =
    "# master API token reset \u2014 old token now 401s, new one written to api.token\n";
inline constexpr std::string_view kResetUnexpected = "reset-master-token: unexpected response from daemon\n";

}  // namespace quorvane::cli
