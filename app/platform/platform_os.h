// What CreatePlatform needs from the operating system: the real device
// layer, a private directory for the simulated update drive, and the copy
// path's flush. One implementation per platform (platform_posix.cpp,
// platform_win32.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/platform/platform.h"

namespace kavrix::platform_os {

// The real device layer; empty, with *error set, when it cannot start.
std::optional<Platform> CreateRealPlatform(std::string* error);

// Points the process-wide services at the system (e.g. the UI language's
// source); called by every CreatePlatform.
void InstallSystemServices();

// A fresh directory only this user can enter; empty, with *error set, on failure.
std::filesystem::path MakePrivateTempDir(std::string* error);

// Makes the file's bytes and its directory entry durable on the device.
bool SyncFileAndDirectory(const std::filesystem::path& file);

}  // namespace kavrix::platform_os
