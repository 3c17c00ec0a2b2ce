// What a TCP peer has taken of a connection: the bytes it acknowledged, as
// opposed to what our side's send queue has accepted, and what still waits
// for it in that queue.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::lib {

struct TcpPeerProgress {
  std::uint64_t acked = 0;    // bytes the peer acknowledged so far
  std::uint64_t waiting = 0;  // bytes in our send queue it has not acknowledged
};

// The figures of the connected TCP socket `fd`; none when they cannot be
// read (not a TCP socket, or a kernel without them).
std::optional<TcpPeerProgress> tcp_peer_progress(int fd);

}  // namespace quorvane::lib
