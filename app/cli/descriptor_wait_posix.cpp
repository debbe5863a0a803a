#include "app/cli/descriptor_wait.h"

#include <poll.h>

#include <cerrno>

namespace kavrix::cli {

// A signal ends poll with EINTR (the handler does not restart it).
DescriptorWait WaitReadable(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeoutMs);
  if (ready > 0) return DescriptorWait::Readable;
  if (ready == 0) return DescriptorWait::Timeout;
  return errno == EINTR ? DescriptorWait::Interrupted : DescriptorWait::Failed;
}

}  // namespace kavrix::cli
