/*
 * Writes the fixed catalogue answer: headers are built into one string, then the constant body is
 * appended and the response finished.
 */
#include "api_static/api_catalog.h"

#include <string>

#include "api_static/static_table.h"

namespace quorvane::api_static {

void write_api_catalog(api::ResponseWriter& w) {
  std::string head;
  head.reserve(192);
  head.append("HTTP/1.1 200 OK\r\n");
  head.append("Content-Type: ").append(kApiCatalogType).append("\r\n");
  head.append(api::kRobotsHeaderLine);
  head.append("Cache-Control: ").append(kCacheNone).append("\r\n");
  // The length comes from the constant body, which is sent unchanged.
  head.append("Content-Length: ").append(std::to_string(kApiCatalogBody.size())).append("\r\n");
  head.append("\r\n");
  w.append(head);
  w.append(kApiCatalogBody);
  w.finish_response();
}

}  // namespace quorvane::api_static
