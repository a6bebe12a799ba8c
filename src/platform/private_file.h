#pragma once

#include <filesystem>
#include <string_view>

namespace tl::installer {

// Creates `file` holding `bytes`, readable and writable by its owner only, and flushes it to
// disk. Never replaces an existing file: that fails with the system error EEXIST. Failures
// are system errors with the context "Create " + the file.
void writeNewPrivateFile(const std::filesystem::path& file, std::string_view bytes);

// True when the group or others hold any permission on `file` (as ssh judges a private key).
// A file that cannot be examined throws the system error "Examine " + the file.
bool isAccessibleByOthers(const std::filesystem::path& file);

}  // namespace tl::installer
