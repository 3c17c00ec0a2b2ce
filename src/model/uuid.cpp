/*
 * Generates a random UUID with libuuid and returns its lower-case text.
 */
#include "model/uuid.h"

#include <uuid/uuid.h>

namespace quorvane::model {

std::string new_uuid_v4() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace quorvane::model
