// Shared pieces of the remote command family: the endpoint selector, the
// shortening of long texts for the endpoint table, and the subcommands'
// entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/columns.h"
#include "cli/remote_args.h"
#include "lib/result.h"
#include "model/preferences.h"
#include "model/remote_endpoint.h"

namespace quorvane::cli::remote {

inline constexpr std::string_view kNoEndpointMatched = "no endpoint matched ";

// Whether `ep` is selected by `selector`: label equal under ASCII case
// folding, or id equal byte for byte.
bool endpoint_selected(const model::RemoteEndpoint& ep, std::string_view selector);

// The first selected endpoint of `endpoints`, or "no endpoint matched
// {selector:?}".
lib::Result<model::RemoteEndpoint> find_endpoint(const std::vector<model::RemoteEndpoint>& endpoints,
                                                 std::string_view selector);

// find_endpoint over freshly loaded preferences.
lib::Result<model::RemoteEndpoint> match_endpoint(std::string_view selector);

// The first 8 bytes of a tab id (cut back to a character boundary).
std::string short_tab_id(std::string_view id);

// New output as watch shows it: lossy UTF-8, trailing white space removed,
// over 60 characters cut to 57 and "…", control characters escaped (a
// summary line, not a mirror of the remote terminal).
std::string output_preview(std::string_view bytes);

// "[{id:8}] +{n} bytes (len={len}) {preview}\n"
std::string watch_output_line(std::string_view tab_id, std::string_view bytes, std::uint64_t length);

// Saves preferences crash-safely; on failure writes "{prefix}save
// preferences: {error}" on standard error and returns false.
bool save_or_report(const model::Preferences& prefs, std::string_view prefix);

// Subcommand bodies; each returns the exit status.
int cmd_list();
int cmd_my_token();
int cmd_add(const AddArgs& args);
int cmd_remove(const std::string& selector);
int cmd_pin_cert(const std::string& url);
int cmd_re_pin(const std::string& selector);
int run_test_or_watch(const std::string& selector, bool watch);
int cmd_attach(const std::string& selector, const std::string& tab);
int cmd_put(const PutArgs& args);
int cmd_get(const GetArgs& args);

}  // namespace quorvane::cli::remote
