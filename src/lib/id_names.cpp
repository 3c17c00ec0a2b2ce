/*
 * Checks text for the UUID layout and builds the hash suffix that keeps apart ids that would
 * otherwise map to the same name.
 */
#include "lib/id_names.h"

#include "lib/zlib_util.h"

namespace quorvane::lib {

bool is_uuid_text(std::string_view text) {
  // Any other length fails before the loop, so every index it reads is in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string id_hash_suffix(std::string_view id) { return "_" + crc32_hex(crc32(id)); }

}  // namespace quorvane::lib
