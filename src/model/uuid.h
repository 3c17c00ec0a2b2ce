// Random (version 4) UUIDs in their 36-character lower-case hyphenated form.
#pragma once

#include <string>

namespace quorvane::model {

// 16 bytes from the operating system's random source with the version
// (byte 6 high nibble 4) and variant (byte 8 high bits 10) of RFC 4122,
// written as 8-4-4-4-12 lower-case hexadecimal digits.
std::string new_uuid_v4();

}  // namespace quorvane::model
