/*
 * Joins name and value with ": "; an empty value gives "Name;", e.g. ("X-Foo", "") becomes
 * "X-Foo;".
 */
#include "remote/curl_header.h"

namespace quorvane::remote {

std::string curl_header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line.push_back(';');
    return line;
  }
  line.append(": ");
  line.append(value);
  return line;
}

}  // namespace quorvane::remote
