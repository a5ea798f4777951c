#pragma once
// Work that waits: one thread for the process runs each task once its time has come. The
// tasks only start calls (which return at once), so one thread serves every client.

#include <chrono>
#include <functional>

namespace velmora::detail {

// Runs `task` on the waiting thread after `delay` (at once for a delay of zero or less).
// At process exit the thread ends and tasks not yet run are released unrun. Any thread.
void runLater(std::chrono::steady_clock::duration delay, std::function<void()> task);

}  // namespace velmora::detail
