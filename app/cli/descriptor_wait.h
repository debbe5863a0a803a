// Waiting on a watcher's descriptor (POSIX); where watchers have none
// (Windows), the wait says so at once and callers use the watcher's
// pending-events callback instead.
#pragma once

namespace kavrix::cli {

enum class DescriptorWait {
  Readable,     // events are pending
  Timeout,      // nothing within the time asked for
  Interrupted,  // a signal ended the wait
  Failed,       // the descriptor cannot be waited on
};

DescriptorWait WaitReadable(int fd, int timeoutMs);

}  // namespace kavrix::cli
