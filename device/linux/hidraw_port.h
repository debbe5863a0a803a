// A HidPort on a hidraw node (or on any descriptor that keeps message
// boundaries, such as a SOCK_SEQPACKET socket in tests).
#pragma once

#include <memory>
#include <string>

#include "device/hid_port.h"

namespace kavrix {

// Wraps an open descriptor, taking ownership: it is closed by the port's
// destructor only, never while another thread may be reading it. The
// descriptor is switched to non-blocking mode, so threads that share the
// port never block in read() behind each other. Null when fd < 0 or the
// wake-up descriptor cannot be made.
std::unique_ptr<HidPort> MakeHidrawPort(int fd);

// Opens path with the access asked for (plus O_NONBLOCK and O_CLOEXEC).
// On failure returns null and sets *error (when given) from errno:
// ENOENT/ENODEV/ENXIO -> NotFound, EACCES/EPERM -> PermissionDenied,
// anything else -> Failed.
std::unique_ptr<HidPort> OpenHidrawPort(const std::string& path, HidAccess access,
                                        HidOpenError* error);

// What an open() failure's errno means for the search.
HidOpenError HidOpenErrorFromErrno(int err);

}  // namespace kavrix
