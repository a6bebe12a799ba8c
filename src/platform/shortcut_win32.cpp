/*
 * Writes a shortcut by filling a shell link object over COM and saving it through the link's
 * IPersistFile interface. The UTF-8 name becomes the file path first, so bad text is refused
 * before COM is touched. Each COM call that builds or saves the link goes through check, which
 * throws with the target file in the message.
 */
#include "platform/shortcut.h"

#include <stdexcept>
#include <system_error>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include "platform/errors.h"
#include "platform/native_text.h"

namespace tl::installer {
namespace {

// The calling thread in a single-threaded apartment for as long as this lives. A thread
// already in another apartment keeps it, and then its apartment is not ours to leave.
class ComApartment {
  public:
    // Joining again in the same mode returns S_FALSE, which counts as success and needs its own
    // CoUninitialize.
    ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() {
        if (joined_)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    bool joined_;
};

// Owns one reference to a COM interface.
template <typename Interface>
class ComReference {
  public:
    ComReference() = default;
    ~ComReference() {
        if (pointer_ != nullptr)
            pointer_->Release();
    }
    ComReference(const ComReference&) = delete;
    ComReference& operator=(const ComReference&) = delete;

    Interface* operator->() const { return pointer_; }
    // COM stores a pointer here that already carries a reference. Use it on an empty object only:
    // an earlier pointer would be overwritten without its Release.
    void** putVoid() { return reinterpret_cast<void**>(&pointer_); }

  private:
    Interface* pointer_ = nullptr;
};

void check(HRESULT result, const std::string& context) {
    if (FAILED(result))
        throw windowsError(static_cast<unsigned long>(result), context);
}

}  // namespace

std::filesystem::path writeShortcut(const std::filesystem::path& folder, const Shortcut& shortcut) {
    const auto name = utf8ToNative(shortcut.name);
    if (!name)
        throw std::runtime_error("Invalid UTF-8 text");
    const auto file = folder / (*name + L".lnk");
    const std::string context = "Cannot write " + nativeToUtf8(file.native()).value_or("?");

    // Declared before the interface references, so that it is destroyed after them: they must be
    // released while COM is still initialised.
    ComApartment apartment;
    ComReference<IShellLinkW> link;
    check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                           link.putVoid()),
          context);
    check(link->SetPath(shortcut.program.c_str()), context);
    check(link->SetWorkingDirectory(shortcut.workingFolder.c_str()), context);
    ComReference<IPersistFile> persisted;
    check(link->QueryInterface(IID_IPersistFile, persisted.putVoid()), context);
    check(persisted->Save(file.c_str(), TRUE), context);
    return file;
}

}  // namespace tl::installer
