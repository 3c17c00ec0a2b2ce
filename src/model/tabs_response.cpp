/*
 * Binds the reply's one required member, tabs, to TabsResponse, and reads a reply either from a
 * byte stream as it arrives or from a whole body.
 */
#include "model/tabs_response.h"

namespace quorvane::model {

const JsonRecordSpec<TabsResponse>& TabsResponse::json_spec() {
  static const JsonRecordSpec<TabsResponse> spec("TabsResponse",
                                                 required_field("tabs", &TabsResponse::tabs));
  return spec;
}

lib::Result<TabsResponse> read_tabs_response(JsonByteSource& body) {
  return read_json_stream<TabsResponse>(body);
}

lib::Result<TabsResponse> tabs_response_from_json(std::string_view body) {
  return read_json<TabsResponse>(body);
}

}  // namespace quorvane::model
