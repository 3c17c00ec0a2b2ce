/*
 * Turns off Nagle batching on a TCP socket with setsockopt, and reads the setting back with
 * getsockopt.
 */
#include "lib/tcp_no_delay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "lib/sys_error.h"

namespace quorvane::lib {

Status set_tcp_no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return Error(os_error_text(errno));
  return Status::Ok();
}

bool has_tcp_no_delay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  // A failed read and a zero option value both give false.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

}  // namespace quorvane::lib
