/*
 * Asks the Windows shell for each folder by its identifier and copies the answer into a path,
 * turning a failure into nothing. ShellText owns the shell's buffer from the call until the copy
 * is made.
 */
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace tl::installer {
namespace {

// The shell's buffer is freed here, whatever happens to the copy.
class ShellText {
  public:
    ShellText() = default;
    // CoTaskMemFree accepts null, so this also holds when the shell supplied no buffer.
    ~ShellText() { ::CoTaskMemFree(text_); }
    // A copy would free the same buffer twice.
    ShellText(const ShellText&) = delete;
    ShellText& operator=(const ShellText&) = delete;
    PWSTR* out() { return &text_; }
    const wchar_t* get() const { return text_; }

  private:
    PWSTR text_ = nullptr;
};

std::optional<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id) {
    ShellText text;
    if (FAILED(::SHGetKnownFolderPath(id, 0, nullptr, text.out())) || text.get() == nullptr) {
        return std::nullopt;
    }
    // The path takes its own copy of the characters before text is destroyed.
    return std::filesystem::path(text.get());
}

}  // namespace

std::optional<std::filesystem::path> localAppDataFolder() {
    return knownFolder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> roamingAppDataFolder() {
    return knownFolder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> desktopFolder() {
    return knownFolder(FOLDERID_Desktop);
}

std::optional<std::filesystem::path> programsFolder() {
    return knownFolder(FOLDERID_Programs);
}

}  // namespace tl::installer
