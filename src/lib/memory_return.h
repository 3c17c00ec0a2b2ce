// Handing freed memory back to the system after a burst.
#pragma once

namespace quorvane::lib {

// Hands memory freed on the calling thread, and pages whose blocks were all
// freed by other threads, back to the system. Slow on a large heap: called
// after a burst has ended, never on a request's path.
void return_free_memory() noexcept;

// Hands back the calling thread's free pages, those emptied by other
// threads' frees included, and keeps its heap (what it still uses stays
// where it is). For a thread that lives on while other threads free what it
// made, which it would otherwise take in only when it next allocates: called
// once such frees have happened, never on a request's path.
void return_free_pages() noexcept;

}  // namespace quorvane::lib
