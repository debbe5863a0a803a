// The Windows headers, for every Win32 source of the program. Some
// portable headers name constants as the Windows headers' macros do (IDOK,
// IDCANCEL, VK_TAB...), with the same values: they are read first, so that
// the macros do not rewrite their declarations. After this header, those
// names are the macros.
#pragma once

#include "ui/key_filter.h"
#include "update/update_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
