// Handing freed memory back to the system after a burst.
#pragma once

namespace quorvane::lib {

// Hands memory freed on the calling thread, and pages whose blocks were all
// freed by other threads, back to the system. Slow on a large heap: called
// after a burst has ended, never on a request's path. `last` ends prompt
// return (below): the burst's last hand-back.
void return_free_memory(bool last = false) noexcept;

// From now until a hand-back marked last, memory freed goes back to the
// system as it is freed rather than after the allocator's short delay.
// That delay is only ever cut short by later allocations in the same
// place, so without this what a burst freed while its threads then stay
// idle would be held for good; with it every free costs a system call, so
// it is only for bursts. Cheap to call again while on.
void begin_prompt_return() noexcept;
bool returning_promptly() noexcept;

}  // namespace quorvane::lib
