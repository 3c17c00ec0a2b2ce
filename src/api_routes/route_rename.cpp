#include "api_routes/route_rename.h"

#include <limits>

#include "api/json_text.h"
#include "api_routes/snapshot_view.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

constexpr std::string_view kTabsPrefix = "/tabs/";

}  // namespace

std::optional<std::uint64_t> rename_index(std::string_view path) {
  if (path.size() < kTabsPrefix.size() + kRenameSuffix.size()) return std::nullopt;
  if (!path.starts_with(kTabsPrefix) || !path.ends_with(kRenameSuffix)) return std::nullopt;
  std::string_view digits = path.substr(kTabsPrefix.size(), path.size() - kTabsPrefix.size() - kRenameSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string requested_name(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) return std::string(lib::trim_ws(lib::utf8_lossy(body)));
  const model::JsonValue& v = parsed.value();
  if (!v.is_object()) return {};
  const auto it = v.find("name");
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void route_post_rename(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body) {
  const std::optional<std::uint64_t> index = rename_index(path);
  if (!index) {
    api::write_json_error(w, 404, kInvalidTabIndex);
    return;
  }
  std::string name = requested_name(body);
  if (name.empty()) {
    api::write_json_error(w, 400, kMissingName);
    return;
  }
  std::string answer = "{\"name\":" + api::json_string(name) + ",\"renamed\":" + std::to_string(*index) + "}";
  const bool queued = state.data().with([&](daemon_state::SharedStateData& d) {
    if (*index >= d.snapshots.size()) return false;
    QV_INFO(kRenameLogTarget, "API: renaming tab {} to {}", *index, name);
    daemon_state::RenameRequest r;
    r.tab_id = std::string(snapshot_id(d.snapshots[*index]));
    r.name = std::move(name);
    d.requests.rename_requests.push_back(std::move(r));
    return true;
  });
  if (!queued) {
    api::write_json_error(w, 404, kIndexOutOfRange);
    return;
  }
  api::write_json_response(w, 200, answer);
}

}  // namespace quorvane::api_routes
