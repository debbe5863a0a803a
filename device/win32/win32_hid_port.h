// A HidPort on a Win32 file handle opened for overlapped I/O: a HID
// interface path from SetupAPI, or (in tests) a message-mode named pipe,
// which keeps report boundaries the same way.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "device/hid_port.h"

namespace kavrix::win32 {

// What a port knows of its interface besides the handle.
struct Win32PortOptions {
  // The collection's InputReportByteLength and OutputReportByteLength (0:
  // not known). Windows takes only whole reports of these lengths.
  std::size_t inputReportLength = 0;
  std::size_t outputReportLength = 0;
  // Whether the interface is still among the present ones. Asked on the
  // first ERROR_ACCESS_DENIED or ERROR_GEN_FAILURE of a handle that has
  // taken I/O before (wine gives them once the device has left), a few
  // times over two seconds while the answer is yes, never again after:
  // when it says no, the port counts as gone. Empty: such a failure is a
  // failure.
  std::function<bool()> stillListed;
};

// Takes ownership of handle, which must have been opened with
// FILE_FLAG_OVERLAPPED; it is closed by the port's destructor only. Null
// when the handle is invalid or the port's events cannot be made.
std::unique_ptr<HidPort> MakeWin32HidPort(HANDLE handle, Win32PortOptions options = {});

// The report lengths the HID collection behind handle declares
// (HidP_GetCaps); zeros when it is no HID interface.
Win32PortOptions DeclaredReportLengths(HANDLE handle);

// Opens the interface at path (UTF-8) with CreateFileW for the access asked
// for, shared for reading and writing, overlapped, with its declared report
// lengths and the enumerator to ask whether it is still there. On failure
// returns null and sets *error (when given) from the Win32 error.
std::unique_ptr<HidPort> OpenWin32HidPort(const std::string& path, HidAccess access,
                                          HidOpenError* error);

// What a CreateFileW failure means for the search.
HidOpenError HidOpenErrorFromWin32(DWORD error);

// True for the errors a handle gives once its device has gone: unplugged
// (ERROR_DEVICE_NOT_CONNECTED, ERROR_BAD_COMMAND, ERROR_OPERATION_ABORTED
// on a read nobody cancelled), a handle that died with it
// (ERROR_INVALID_HANDLE), or the far end of a pipe closed.
bool IsGoneError(DWORD error);

// Tests only: called by a Read that timed out or was cancelled, just before
// it cancels its pending read, with that read's completion event, so a test
// can complete the read in the gap. Empty (the default) to call nothing.
void SetBeforeCancelIoHookForTesting(std::function<void(HANDLE readDone)> hook);

}  // namespace kavrix::win32
