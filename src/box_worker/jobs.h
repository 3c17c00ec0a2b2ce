// The worker child's side of one request: reads the request from its
// socket, does the work in this process with the boxes rules (descriptors,
// openat2 beneath the folder, no link followed where the rules say so),
// and answers on the socket (protocol.h). It may wait on the folder for
// good: it runs in a process that holds nothing but this socket, and the
// daemon waits on it with bounds only.
#pragma once

namespace quorvane::box_worker {

// Serves the one request waiting on `socket`; returns once it is answered,
// or the daemon is gone. The socket stays the caller's.
void serve_request(int socket);

}  // namespace quorvane::box_worker
