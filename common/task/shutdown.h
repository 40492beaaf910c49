#pragma once

// The end of the core's pool, for the process's own end.

namespace quarl::task {

// For the end of the process, once the client is closed: stops the pool, lets the blocking pool
// finish what it runs, and destroys every task still queued on the core's loops, now, while the
// process's static objects that their frames may touch still exist. The core cannot start again.
void ShutdownCore();

}  // namespace quarl::task
