// The worker's role of the daemon's executable: chosen by argv[0] (exactly
// kWorkerName) before anything else of the program runs, so the command
// line's grammar and texts know nothing of it.
//
// The worker holds nothing of the daemon's but the socket on its standard
// input, on which the daemon hands it one end of a socket pair per request
// (worker_link.h). It hands each to one of its children, which serves it
// (jobs.h) and then takes the next; one child always waits for work, so a
// request waits neither for a fork nor for a busy child. A child holds a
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

// Whether this run of the program is the worker.
bool is_worker_run(int argc, char** argv);

// The worker's whole life; returns the process's exit status.
int worker_main();

}  // namespace quorvane::box_worker
