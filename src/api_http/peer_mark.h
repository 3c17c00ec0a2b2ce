// Whether a connection's peer takes what is written to it, as the kernel
// counts it (the bytes it acknowledged), since a mark. When the reply budget
// picks a holder "without progress" to make room, the pick is made on any
// thread from the holder's last noted progress, which a loaded machine may
// not have noted in time; the connection checks it against the kernel on
// its own thread before it is cut, so that a peer still reading its answer
// is spared. Plain C++.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::api_http {

class PeerMark {
 public:
  // Notes what the peer of the TCP socket `fd` has acknowledged so far.
  void note(int fd);
  // Whether the peer acknowledged bytes since the last note, or, while a
  // write of ours is under way, nothing of ours waits for it in the kernel
  // (then our side, not the peer, is behind). False when the kernel's
  // figures cannot be read.
  bool moved(int fd, bool writing) const;

 private:
  std::optional<std::uint64_t> acked_;
};

}  // namespace quorvane::api_http
