// Response bodies sent from elsewhere than the reply's own buffer: bytes
// that come through a pipe while they are sent, or bytes held once and
// shared by every reply that carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/unique_fd.h"

namespace quorvane::lib {

// A body source that gives nothing for this long while its bytes are
// awaited ends its reply, as a reply whose peer takes nothing does.
inline constexpr std::chrono::milliseconds kFileBodyStall{30000};

// A body whose bytes come through a pipe as another process reads them
// (a tab's file, read by the folder worker): `length` bytes, read from
// `fd` in order. The HTTP layer reads it without blocking (`fd` is
// non-blocking; it waits for it with the listener's own waits) and never
// reads a file of a tab's folder itself. A source that ends before
// `length` bytes, fails, or gives nothing for `stall` while bytes are
// awaited ends the reply early: the client sees fewer bytes than
// announced, never other bytes.
struct FileBody {
  UniqueFd fd;
  std::uint64_t length = 0;
  std::chrono::milliseconds stall = kFileBodyStall;
};

// A body that never changes: every reply sends the same bytes, none keeps a
// copy of its own. `bytes` stays valid while `owner` is held; without an
// owner they are the program's own data and live as long as it does.
struct SharedBody {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

}  // namespace quorvane::lib
