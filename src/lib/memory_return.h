// Handing freed memory back to the system after a burst.
#pragma once

namespace quorvane::lib {

// Hands memory freed on the calling thread, and pages whose blocks were all
// freed by other threads, back to the system. Slow on a large heap: called
// after a burst has ended, never on a request's path.
void return_free_memory() noexcept;

}  // namespace quorvane::lib
