/*
 * Sends and receives one socket message with a descriptor attached as SCM_RIGHTS ancillary data.
 * Sending packs at most one descriptor into a control buffer sized for it. Receiving leaves room
 * for four, keeps the first as an owned close-on-exec descriptor and closes every other one it
 * finds. Both retry calls interrupted by a signal.
 */
#include "lib/fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::lib {

int send_with_fd(int socket, std::string_view bytes, int fd, int flags) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA point into a properly laid-out header;
  // it is attached only when fd is non-negative.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, flags);
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size() ? 0 : EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

FdMessage receive_with_fd(int socket, std::span<char> room, int flags) {
  iovec iov{room.data(), room.size()};
  // Room for a few: a peer that sends more than one is seen, and all of
  // them are closed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  FdMessage out;
  do {
    out.size = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (out.size < 0 && errno == EINTR);
  if (out.size < 0) {
    out.error = errno;
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count is the header's length less an empty header's: with two 4-byte descriptors,
    // CMSG_LEN(8) - CMSG_LEN(0) = 8, and 8 / 4 = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (out.fds++ == 0) {
        out.first.reset(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // MSG_CTRUNC is set when the kernel dropped ancillary data that did not fit the control room.
  out.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return out;
}

}  // namespace quorvane::lib
