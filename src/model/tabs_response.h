// The tab list reply (GET /tabs) as client code reads it: the tabs, each
// reduced to TabInfo; every other key of the reply is dropped.
#pragma once

#include <string_view>
#include <vector>

#include "lib/result.h"
#include "model/json_record.h"
#include "model/tab_info.h"

namespace quorvane::model {

struct TabsResponse {
  std::vector<TabInfo> tabs;  // in the reply's order

  // `tabs` required; array form of exactly one element.
  static const JsonRecordSpec<TabsResponse>& json_spec();
  bool operator==(const TabsResponse&) const = default;
};

// Reads the reply body straight from the response stream as it arrives.
lib::Result<TabsResponse> read_tabs_response(JsonByteSource& body);
// The same from a complete body.
lib::Result<TabsResponse> tabs_response_from_json(std::string_view body);

}  // namespace quorvane::model
