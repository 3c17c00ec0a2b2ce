// Response bodies sent from elsewhere than the reply's own buffer: an open
// file read in pieces while it is sent, or bytes held once and shared by
// every reply that carries them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/unique_fd.h"

namespace quorvane::lib {

struct FileBody {
  UniqueFd fd;  // open for reading
  std::uint64_t length = 0;
};

// A body that never changes: every reply sends the same bytes, none keeps a
// copy of its own. `bytes` stays valid while `owner` is held; without an
// owner they are the program's own data and live as long as it does.
struct SharedBody {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

}  // namespace quorvane::lib
