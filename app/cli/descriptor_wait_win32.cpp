#include "app/cli/descriptor_wait.h"

namespace kavrix::cli {

// Windows watchers have no descriptor (their events come through the
// pending-events callback).
DescriptorWait WaitReadable(int /*fd*/, int /*timeoutMs*/) { return DescriptorWait::Failed; }

}  // namespace kavrix::cli
