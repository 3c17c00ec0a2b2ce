// A response body sent from an open file instead of from memory: the first
// `length` bytes of the file, read in pieces while they are sent.
#pragma once

#include <cstdint>

#include "lib/unique_fd.h"

namespace quorvane::lib {

struct FileBody {
  UniqueFd fd;  // open for reading
  std::uint64_t length = 0;
};

}  // namespace quorvane::lib
