/*
 * Picks the first output offset from the client's count and store name, measured against the range
 * the store holds.
 */
#include "api_ws/position.h"

namespace quorvane::api_ws {

StartPosition start_position(std::uint64_t since, const std::optional<std::string>& client_store,
                             std::string_view store_id, std::uint64_t start, std::uint64_t end) {
  const bool held = since >= start && since <= end;
  StartPosition p;
  if (client_store) {
    p.tell = true;
    if (since > 0 && held && *client_store == store_id) {
      p.from = since;
      return p;
    }
    p.from = start;
    p.reset = since > 0;
    p.replay = true;
    return p;
  }
  p.replay = since == 0;
  if (held) {
    p.from = since;
    return p;
  }
  p.tell = true;
  // With no store named: since 900 with start 100 and end 800 gives from 800, and since 50 gives
  // 100.
  p.from = since < start ? start : end;
  return p;
}

}  // namespace quorvane::api_ws
