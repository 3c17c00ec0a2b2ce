// A remote host's tabs as the client thread reads them, the readers of the
// remote's tab list and output headers, the tab selector and the query
// encoding of the transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::remote {

inline constexpr std::string_view kDefaultTabName = "?";

// One remote tab. A member that is missing or of another JSON type gives
// the default.
struct RemoteTab {
  std::string id;
  std::uint64_t index = 0;  // only a non-negative JSON integer is taken
  std::string name = std::string(kDefaultTabName);
  std::optional<std::string> cwd;
  bool active = false;
  double uptime_secs = 0;
  double cpu_percent = 0;
  std::optional<double> watts;
  std::optional<std::string> agent_state;
  std::optional<std::string> agent_kind;

  friend bool operator==(const RemoteTab&, const RemoteTab&) = default;
};

// An element of the tab list; a non-object gives every default.
RemoteTab remote_tab_from_json(const model::JsonValue& v);

// A GET /tabs body. Errors: "parse /tabs: {reader's description}" and
// "missing tabs[]" (not an object, or no `tabs` array).
lib::Result<std::vector<RemoteTab>> parse_remote_tab_list(std::string_view body);

// The headers of an output reply. A value holding a byte other than visible
// ASCII or tab counts as missing; missing or malformed numbers read as 0;
// the cursor is present only when both row and column are well-formed.
struct OutputHeaders {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::uint64_t start = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;
};
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
OutputHeaders read_output_headers(const HeaderFields& fields);

// Unsigned decimal / hexadecimal (either case) with one optional leading
// "+"; none when empty, malformed or out of range.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// The tab a selector names: "#<n>" (one optional "+", ASCII digits, fits 64
// bits) by index; else an exact id; else a unique name under ASCII case
// folding. Errors: "no tab at index #{n}", "ambiguous tab name {sel:?} —
// {count} candidates; disambiguate with #<index> or the UUID", "no tab
// matched {sel:?} — available: {names joined by ", "}".
lib::Result<RemoteTab> match_remote_tab(const std::vector<RemoteTab>& tabs, std::string_view selector);

// Every byte but A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex).
std::string percent_encode_query_value(std::string_view text);

}  // namespace quorvane::remote
