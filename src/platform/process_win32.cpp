#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/errors.h"

namespace tl::installer {
namespace {

namespace fs = std::filesystem;

static_assert(kCreateNewConsole == CREATE_NEW_CONSOLE);

class KernelHandle {
  public:
    explicit KernelHandle(HANDLE handle) : handle_(handle) {}
    ~KernelHandle() { reset(); }
    KernelHandle(const KernelHandle&) = delete;
    KernelHandle& operator=(const KernelHandle&) = delete;

    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

std::string failureContext(const fs::path& program) {
    const auto name = nativeToUtf8(program.filename().native());
    return "Could not start " + name.value_or("?");
}

// The standard handles that a child can be given: those that are real, inheritable handles
// (made so where they were not), each once. A console pseudo-handle of older Windows is no
// handle at all to the list; such a console reaches the child by the console's own means.
std::vector<HANDLE> inheritableStandardHandles() {
    std::vector<HANDLE> handles;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        DWORD flags = 0;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            !GetHandleInformation(handle, &flags)) {
            continue;
        }
        if ((flags & HANDLE_FLAG_INHERIT) == 0 &&
            !SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            continue;
        }
        if (std::find(handles.begin(), handles.end(), handle) == handles.end())
            handles.push_back(handle);
    }
    return handles;
}

// Limits what a child inherits to a list of handles, whatever else of ours is inheritable (a
// C runtime stream, a library's socket).
class InheritedHandles {
  public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty())
            return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            throw windowsError(GetLastError(), "Prepare process start");
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            throw windowsError(GetLastError(), "Prepare process start");
        }
    }
    ~InheritedHandles() {
        if (list_ != nullptr)
            DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    bool any() const { return list_ != nullptr; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

int startProcess(const fs::path& program, const NativeString& arguments,
                 const fs::path& workingFolder, ProcessWait wait, std::uint32_t creationFlags) {
    // Nothing inside is escaped: the program is one quoted word, the arguments come as built.
    std::wstring commandLine = L"\"" + program.native() + L"\" " + arguments;
    // The child shares our console and standard handles, and nothing else of ours. A child
    // in a console of its own takes that console's handles and nothing of ours: a pipe or
    // file we were given would stay open for as long as it runs, and whoever reads our
    // output would wait for it.
    const bool ownConsole = (creationFlags & CREATE_NEW_CONSOLE) != 0;
    const InheritedHandles inherited(ownConsole ? std::vector<HANDLE>()
                                                : inheritableStandardHandles());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = inherited.any() ? sizeof startup : sizeof startup.StartupInfo;
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION started{};
    // The program is also the application name, so that no search path is ever consulted.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                        inherited.any() ? TRUE : FALSE,
                        creationFlags | (inherited.any() ? EXTENDED_STARTUPINFO_PRESENT : 0),
                        nullptr, workingFolder.empty() ? nullptr : workingFolder.c_str(),
                        &startup.StartupInfo, &started))
        throw windowsError(GetLastError(), failureContext(program));
    KernelHandle process(started.hProcess);
    KernelHandle thread(started.hThread);
    thread.reset();
    if (wait == ProcessWait::none)
        return 0;
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED)
        throw windowsError(GetLastError(), "Wait for process");
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode))
        throw windowsError(GetLastError(), "Wait for process");
    return static_cast<int>(exitCode);
}

// A console belongs to every process attached to it, so a program started beside us keeps
// it after we end: there is nothing to hand over.
bool holdsForegroundTerminal() {
    return false;
}

// The nearest a Windows process comes to becoming another program: the program starts in
// this console and this process ends at once.
void replaceProcess(const fs::path& program, const NativeString& arguments,
                    const fs::path& workingFolder) {
    startProcess(program, arguments, workingFolder, ProcessWait::none, kNoCreationFlags);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ExitProcess(0);
}

}  // namespace tl::installer
