/*
 * Keeps the peer's acknowledged byte count from the last note. When that count could not be read,
 * moved() can only report true for a write whose bytes no longer wait in the kernel.
 */
#include "api_http/peer_mark.h"

#include "lib/tcp_progress.h"

namespace quorvane::api_http {

void PeerMark::note(int fd) {
  const std::optional<lib::TcpPeerProgress> now = lib::tcp_peer_progress(fd);
  acked_ = now ? std::optional<std::uint64_t>(now->acked) : std::nullopt;
}

bool PeerMark::moved(int fd, bool writing) const {
  const std::optional<lib::TcpPeerProgress> now = lib::tcp_peer_progress(fd);
  if (!now) return false;
  if (writing && now->waiting == 0) return true;
  return acked_ && now->acked != *acked_;
}

}  // namespace quorvane::api_http
