// The per-user folders the Windows program lives in, beside paths.h's. Internal to
// platform/windows (the install code builds on it).
#pragma once

#include <filesystem>

namespace velkor::windows_platform {

// LOCALAPPDATA\Programs\VelkorWhatsApp\VelkorWhatsApp.exe: where the program installs itself
// for this user. Empty when LOCALAPPDATA is unset or empty.
std::filesystem::path installedProgram();

}  // namespace velkor::windows_platform
