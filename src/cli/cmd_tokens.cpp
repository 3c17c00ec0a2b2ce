/*
 * Implements the three token commands. Each first discovers the local API and exits 1 with its own
 * command name on failure. token prints the stored token with a usage hint. rotate-tokens posts to
 * the daemon and reports how many were revoked. reset-master-token posts and prints the new token
 * from the reply.
 */
#include "cli/cmd_tokens.h"

#include <fmt/format.h>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/json_fields.h"
#include "model/json_record.h"

namespace quorvane::cli {

int cmd_token(Args) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kTokenName, api.error().message);
    return 1;
  }
  // Only the token on standard output, so $(quorvane token) captures it alone.
  write_out(api->token + "\n");
  write_err(fmt::format(fmt::runtime(kTokenBaseUrl), api->base_url) +
            fmt::format(fmt::runtime(kTokenExample), api->base_url));
  return 0;
}

int cmd_rotate_tokens(Args) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kRotateTokensName, api.error().message);
    return 1;
  }
  auto reply = api_post_json_request(*api, "/tabs/rotate-tokens").send();
  if (!reply) {
    write_err_line(kRotateTokensName, reply.error().message);
    return 1;
  }
  std::uint64_t count = 0;
  // An unparsable reply or a missing "revoked" still counts as success and reports 0.
  if (auto parsed = model::parse_json_value(reply->body); parsed.ok()) {
    count = json_u64(json_member(parsed.value(), "revoked")).value_or(0);
  }
  write_out(fmt::format(fmt::runtime(kRotated), count));
  return 0;
}

int cmd_reset_master_token(Args) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kResetMasterTokenName, api.error().message);
    return 1;
  }
  auto reply = api_post_bare(*api, "/master-token/reset").send();
  if (!reply) {
    write_err_line(kResetMasterTokenName, reply.error().message);
    return 1;
  }
  std::optional<std::string> token;
  if (auto parsed = model::parse_json_value(reply->body); parsed.ok()) {
    token = json_string(json_member(parsed.value(), "token"));
  }
  // Unlike rotate-tokens, a reply without a token string exits 1, because there is no new token to
  // print.
  if (!token) {
    write_err(kResetUnexpected);
    return 1;
  }
  write_out(*token + "\n");
  write_err(kMasterTokenReset);
  return 0;
}

}  // namespace quorvane::cli
