/*
 * Reads a remote's replies into values the client thread uses. A GET /tabs body becomes a list of
 * RemoteTab through remote_tab_from_json, the fields of an output reply become OutputHeaders
 * through usable_header and the two number parsers, and match_remote_tab picks one tab from a
 * parsed list. Missing or mistyped members and unusable header values fall back to defaults; only
 * a body that is not JSON or has no tabs array fails. percent_encode_query_value stands apart from
 * the rest.
 */
#include "remote/remote_tab.h"

#include "lib/debug_quote.h"
#include "lib/text.h"
#include "model/json_record.h"

namespace quorvane::remote {

namespace {

constexpr std::string_view kParseTabs = "parse /tabs: ";
constexpr std::string_view kMissingTabs = "missing tabs[]";
constexpr std::string_view kNoTabAtIndex = "no tab at index #";
constexpr std::string_view kAmbiguous1 = "ambiguous tab name ";
constexpr std::string_view kAmbiguous2 = " \xe2\x80\x94 ";
constexpr std::string_view kAmbiguous3 = " candidates; disambiguate with #<index> or the UUID";
constexpr std::string_view kNoMatch1 = "no tab matched ";
constexpr std::string_view kNoMatch2 = " \xe2\x80\x94 available: ";
constexpr std::string_view kHeaderLength = "X-Output-Length";
constexpr std::string_view kHeaderCrc = "X-Output-Crc";
constexpr std::string_view kHeaderStart = "X-Output-Start";
constexpr std::string_view kHeaderRow = "X-Cursor-Row";
constexpr std::string_view kHeaderCol = "X-Cursor-Col";

// The pointer refers into `obj` and is null when the key is absent; callers have already checked
// that `obj` is an object.
const model::JsonValue* member(const model::JsonValue& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of the wrong JSON type reads as absent, the same as a missing one, so "cwd": 5 leaves
// cwd empty.
std::optional<std::string> opt_string(const model::JsonValue& obj, const char* key) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> opt_number(const model::JsonValue& obj, const char* key) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A field value usable as a number: visible ASCII and tab only.
std::optional<std::string_view> usable_header(const HeaderFields& fields, std::string_view name) {
  // Only the first field with a matching name is examined: if it holds a control or non-ASCII
  // byte, the result is none even when a later duplicate is clean.
  for (const auto& [key, value] : fields) {
    if (!lib::ascii_iequals(key, name)) continue;
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
    }
    return std::string_view(value);
  }
  return std::nullopt;
}

// An empty string is refused, so callers reject "" and a lone "+".
bool ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

RemoteTab remote_tab_from_json(const model::JsonValue& v) {
  RemoteTab tab;
  if (!v.is_object()) return tab;
  if (auto id = opt_string(v, "id")) tab.id = std::move(*id);
  // Unsigned values are taken as they are, signed ones only when non-negative; a negative or
  // fractional index leaves the default 0.
  if (const auto* index = member(v, "index")) {
    if (index->is_number_unsigned()) {
      tab.index = index->get<std::uint64_t>();
    } else if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
      tab.index = static_cast<std::uint64_t>(index->get<std::int64_t>());
    }
  }
  if (auto name = opt_string(v, "name")) tab.name = std::move(*name);
  tab.cwd = opt_string(v, "cwd");
  // A present but non-boolean member sets false, the same as the default.
  if (const auto* active = member(v, "active")) tab.active = active->is_boolean() && active->get<bool>();
  tab.uptime_secs = opt_number(v, "uptime_secs").value_or(0);
  tab.cpu_percent = opt_number(v, "cpu_percent").value_or(0);
  // Unlike uptime and CPU, watts stays none rather than becoming 0 when missing.
  tab.watts = opt_number(v, "watts");
  tab.agent_state = opt_string(v, "agent_state");
  tab.agent_kind = opt_string(v, "agent_kind");
  return tab;
}

lib::Result<std::vector<RemoteTab>> parse_remote_tab_list(std::string_view body) {
  auto parsed = model::parse_json_value(body);
  if (!parsed) return lib::Error(std::string(kParseTabs) + parsed.error().message);
  // A top-level array or scalar also reports "missing tabs[]".
  if (!parsed->is_object()) return lib::Error(std::string(kMissingTabs));
  const auto* tabs = member(*parsed, "tabs");
  if (tabs == nullptr || !tabs->is_array()) return lib::Error(std::string(kMissingTabs));
  std::vector<RemoteTab> out;
  out.reserve(tabs->size());
  // Non-object elements still produce a default tab, so the list is as long as the array.
  for (const auto& element : *tabs) out.push_back(remote_tab_from_json(element));
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!ascii_digits(text)) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This catches overflow before the multiply. For example, with n = 1844674407370955161 and d =
    // 6, the bound is 1844674407370955160, so the result is none; with d = 5 the bound equals n
    // and the result is UINT64_MAX.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(d);
    // The check runs after every digit, so n is at most UINT32_MAX before the next n * 16 + 15 and
    // cannot overflow 64 bits. "100000000" fails on its ninth digit, but leading zeros such as
    // "000000000ff" pass.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

OutputHeaders read_output_headers(const HeaderFields& fields) {
  OutputHeaders out;
  auto dec = [&](std::string_view name) -> std::optional<std::uint64_t> {
    auto v = usable_header(fields, name);
    return v ? parse_decimal_u64(*v) : std::nullopt;
  };
  out.length = dec(kHeaderLength).value_or(0);
  // A malformed CRC and an absent one both give 0.
  if (auto v = usable_header(fields, kHeaderCrc)) out.crc = parse_hex_u32(*v).value_or(0);
  out.start = dec(kHeaderStart).value_or(0);
  const auto row = dec(kHeaderRow);
  const auto col = dec(kHeaderCol);
  // A row alone, without a column, leaves the cursor as none.
  if (row && col) out.cursor = std::make_pair(*row, *col);
  return out;
}

lib::Result<RemoteTab> match_remote_tab(const std::vector<RemoteTab>& tabs, std::string_view selector) {
  // "#" alone, "#+", a second "+" or a number too large for 64 bits all fall through to id and
  // name matching. A well-formed index never does: "#7" with no tab 7 is an error even if a tab is
  // named "#7".
  if (selector.size() > 1 && selector.front() == '#') {
    std::string_view digits = selector.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (ascii_digits(digits)) {
      if (auto n = parse_decimal_u64(digits)) {
        for (const auto& t : tabs) {
          if (t.index == *n) return t;
        }
        return lib::Error(std::string(kNoTabAtIndex) + std::to_string(*n));
      }
    }
  }
  for (const auto& t : tabs) {
    // This is an exact, case-sensitive comparison and it runs before names, so a matching id wins
    // over a name.
    if (t.id == selector) return t;
  }
  std::vector<const RemoteTab*> named;
  for (const auto& t : tabs) {
    if (t.name.size() == selector.size() && lib::ascii_iequals(t.name, selector)) named.push_back(&t);
  }
  if (named.size() == 1) return *named.front();
  const std::string quoted = lib::debug_quote(selector);
  if (named.size() > 1) {
    return lib::Error(std::string(kAmbiguous1) + quoted + std::string(kAmbiguous2) + std::to_string(named.size()) +
                      std::string(kAmbiguous3));
  }
  // Names are listed in list order, duplicates included; with no tabs the list after the separator
  // is empty.
  std::string names;
  for (const auto& t : tabs) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return lib::Error(std::string(kNoMatch1) + quoted + std::string(kNoMatch2) + names);
}

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte is encoded on its own, so a multi-byte UTF-8 character becomes several %XX. For
  // example, "a b/c" becomes "a%20b%2Fc".
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvane::remote
