// Small answers go out at once: every TCP socket the daemon accepts or opens
// sends each write as soon as it is made, never held back until the peer
// acknowledges what went before (Nagle's algorithm, which meets the peer's
// delayed acknowledgement and costs a first answer tens of milliseconds).
// The daemon gathers each answer into as few writes as it can instead.
#pragma once

#include "lib/result.h"

namespace quorvane::lib {

// Sets TCP_NODELAY on the TCP socket `fd`; failures carry os_error_text.
Status set_tcp_no_delay(int fd);

// Whether TCP_NODELAY is set on `fd` (false when it cannot be read).
bool has_tcp_no_delay(int fd);

}  // namespace quorvane::lib
