// Token decisions of the API: the master token, the peer token's fixed set
// of paths, and a tab's share tokens on its seven surfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"

namespace quorvane::api {

enum class ShareTokenCheck { Allowed, ReadOnlyRefused, NoMatch };

// True when `live` is not empty, a token was presented, and both are equal
// (constant time over the whole length).
bool master_token_matches(std::string_view live, const std::optional<std::string>& presented);

// True when `token` equals the peer token (constant time).
bool check_remote_token(std::string_view token, std::string_view peer_token);

// Whether the peer token opens `method` on the normalised `path`.
bool is_peer_token_path(std::string_view method, std::string_view path);

// Whether `surface` is one of the seven share-token surfaces.
bool is_share_surface(std::string_view surface);

// The share decision for one tab's tokens. Both comparisons always run.
ShareTokenCheck check_share_token(std::string_view token, std::string_view surface, std::string_view method,
                                  const ShareTokens& tokens);

}  // namespace quorvane::api
