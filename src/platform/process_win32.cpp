#include "platform/process.h"

#include <cstdio>
#include <iostream>
#include <string>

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

}  // namespace

int startProcess(const fs::path& program, const NativeString& arguments,
                 const fs::path& workingFolder, ProcessWait wait, std::uint32_t creationFlags) {
    // Nothing inside is escaped: the program is one quoted word, the arguments come as built.
    std::wstring commandLine = L"\"" + program.native() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The program is also the application name, so that no search path is ever consulted.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                        nullptr, workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup,
                        &started))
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
