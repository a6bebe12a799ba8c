#pragma once

#include <filesystem>

namespace tl::installer {

// Puts TellurServer.new.exe in place of TellurServer.exe, keeping the old one as
// TellurServer.old.exe. False when there is no new launcher.
bool replaceLauncher(const std::filesystem::path& installRoot);

}  // namespace tl::installer
