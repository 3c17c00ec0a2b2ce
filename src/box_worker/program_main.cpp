// The folder worker program, quorvane-box-worker (worker_main.h), built on
// its own and carried inside the daemon's executable (image.h).
//
// It ends through std::_Exit: its children end that way too, and nothing
// of it is left to tear down once the daemon's socket is gone.
#include <cstdlib>

#include "box_worker/worker_main.h"

int main() { std::_Exit(quorvane::box_worker::worker_main()); }
