// The folder worker program (quorvane-box-worker, program_main.cpp): built
// on its own and carried inside the daemon's executable (image.h), which
// starts it (worker_link.h). It decides nothing by its name.
//
// The worker holds nothing of the daemon's but the socket on its standard
// input, on which the daemon hands it one end of a socket pair per request
// (worker_link.h). It hands each to the first of its children that is free,
// which serves it (jobs.h) and then takes the next. A few children are
// forked ahead and wait for work, and a burst of requests forks at once as
// many as wait (up to a cap), so requests wait on work, not on forks one
// after another; a request's bound on its folder starts only once a child
// takes it (protocol.h). A child holds a
// socket to the worker and, while it serves one, that request's socket:
// never the daemon's socket nor another child's. One that waits on a folder
// for good holds only itself, those two sockets and the folder. The worker
// never touches a folder itself, so it always takes the next request at
// once. It reaps its children, and leaves once the daemon's end of its
// socket is closed (the daemon ended): its waiting children end with it;
// children still stuck are adopted and reaped by whoever adopts orphans,
// once their mounts let them go.
#pragma once

namespace quorvane::box_worker {

// The exit status of a run without the daemon's socket on its standard
// input, which the worker refuses (with a line on standard error).
inline constexpr int kRefusedStatus = 2;

// The worker's whole life; returns the process's exit status.
int worker_main();

}  // namespace quorvane::box_worker
