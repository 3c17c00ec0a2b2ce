// One message on a local socket with a descriptor beside it (SCM_RIGHTS):
// the folder looks hand an entered folder over this way, and the folder
// worker its open files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "lib/unique_fd.h"

namespace quorvane::lib {

// Sends `bytes` as one message on `socket`, with `fd` beside it (none when
// negative), under `flags` (MSG_NOSIGNAL, MSG_DONTWAIT...), going on after
// an interrupted call: 0 when all of it went, else the errno (EMSGSIZE when
// only part of it went).
int send_with_fd(int socket, std::string_view bytes, int fd, int flags);

struct FdMessage {
  ssize_t size = -1;  // the bytes taken into the room; -1 with `error` set
  int error = 0;
  bool truncated = false;  // the message or its descriptors did not fit
  std::size_t fds = 0;     // how many descriptors came
  UniqueFd first;          // the first of them (close-on-exec); the others are closed
};

// Takes one message from `socket` into `room` under `flags` (MSG_DONTWAIT
// or none), going on after an interrupted call. Every descriptor that came
// with it is taken, so that none is left open in this process.
FdMessage receive_with_fd(int socket, std::span<char> room, int flags);

}  // namespace quorvane::lib
