// The HID parts of the Windows SDK; their headers carry no C linkage
// block of their own.
#pragma once

#include <windows.h>

extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
