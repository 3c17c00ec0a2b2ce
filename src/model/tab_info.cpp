/*
 * Binds the six TabInfo members to their JSON names: id and name are required, and the four
 * optional members after them are marked left_off, so the array form may stop early.
 */
#include "model/tab_info.h"

namespace quorvane::model {

const JsonRecordSpec<TabInfo>& TabInfo::json_spec() {
  static const JsonRecordSpec<TabInfo> spec(
      "TabInfo",
      required_field("id", &TabInfo::id),
      required_field("name", &TabInfo::name),
      optional_field("agent_state", &TabInfo::agent_state).left_off(),
      optional_field("agent_kind", &TabInfo::agent_kind).left_off(),
      optional_field("agent_session_id", &TabInfo::agent_session_id).left_off(),
      optional_field("output_crc", &TabInfo::output_crc).left_off());
  return spec;
}

}  // namespace quorvane::model
