#include "support/server_process.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <winsock2.h>
#include <windows.h>

#include "support/loopback_socket.h"

namespace tl::installer::testing {
namespace {

// Wine's own conversions between its file names and the Linux ones (kernel32 exports them).
template <typename Function>
Function wineFunction(const char* name) {
    const auto function = reinterpret_cast<Function>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
    if (function == nullptr)
        throw std::runtime_error("programs of this machine run beside a test only under Wine");
    return function;
}

std::filesystem::path dosPath(const std::string& unixPath) {
    using ToDos = WCHAR*(CDECL*)(const char*);
    WCHAR* converted = wineFunction<ToDos>("wine_get_dos_file_name")(unixPath.c_str());
    if (converted == nullptr)
        throw std::runtime_error("Wine has no file name for " + unixPath);
    std::filesystem::path result(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

// One argument of a command line as Wine splits it into a Linux program's arguments (the
// rule of the Windows C runtime).
std::wstring quoted(const std::string& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else {
            result.append(c == '"' ? 2 * backslashes + 1 : backslashes, L'\\');
            backslashes = 0;
        }
        if (c != '\\')
            result += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    result.append(2 * backslashes, L'\\');
    return result + L"\"";
}

SocketHandle connectionOf(std::intptr_t pid) {
    return static_cast<SocketHandle>(pid);
}

// True when the script's end of the connection has closed (or the wait failed), false when
// `timeoutMs` passed first.
bool scriptEnded(SocketHandle connection, int timeoutMs) {
    WSAPOLLFD poll{static_cast<SOCKET>(connection), POLLRDNORM, 0};
    if (::WSAPoll(&poll, 1, timeoutMs) == 0)
        return false;
    // The script says nothing: readable means closed.
    char buffer[64];
    return receiveSome(connection, buffer, sizeof buffer) <= 0;
}

}  // namespace

// Wine starts a Linux program from CreateProcessW but returns no handle to it. So a script of
// ours (server_process.sh) runs the program and connects back to the test: the test closing
// its end stops the program (also when the test itself ends), and the script's end closing
// tells the test that the program has ended.
ServerProcess::ServerProcess(const std::vector<std::string>& command,
                             const std::filesystem::path& log, int input) {
    if (input >= 0)
        throw std::runtime_error("a server started through Wine reads no input from the test");
    std::uint16_t port = 0;
    const SocketHandle listener = listenOnLoopback(port);
    const std::string shell = "/bin/bash";
    std::wstring commandLine =
        quoted(shell) + L" " +
        quoted(std::string(TELLUR_SOURCE_DIR) + "/tests/support/server_process.sh") + L" " +
        quoted(std::to_string(port)) + L" " + quoted(hostPath(log));
    for (const auto& word : command)
        commandLine += L" " + quoted(word);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(dosPath(shell).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &started)) {
        const DWORD error = ::GetLastError();
        closeSocket(listener);
        throw std::runtime_error("Wine could not start " + command.at(0) + " (error " +
                                 std::to_string(error) + ")");
    }
    // Wine gives no handles for a Linux program; close any it might give.
    if (started.hThread != nullptr)
        ::CloseHandle(started.hThread);
    if (started.hProcess != nullptr)
        ::CloseHandle(started.hProcess);
    WSAPOLLFD connecting{static_cast<SOCKET>(listener), POLLRDNORM, 0};
    const bool connected = ::WSAPoll(&connecting, 1, 30'000) > 0;
    const SocketHandle connection = connected ? acceptConnection(listener) : kNoSocket;
    closeSocket(listener);
    if (connection == kNoSocket)
        throw std::runtime_error("server_process.sh did not connect within 30 s to run " +
                                 command.at(0));
    pid_ = static_cast<std::intptr_t>(connection);
}

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::reapIfEnded() noexcept {
    if (!scriptEnded(connectionOf(pid_), 0))
        return false;
    closeSocket(connectionOf(pid_));
    pid_ = -1;
    return true;
}

// The script's own grace is 10 s; a longer one is waited for here.
void ServerProcess::stop(std::chrono::seconds grace) noexcept {
    if (pid_ < 0)
        return;
    ::shutdown(static_cast<SOCKET>(connectionOf(pid_)), SD_SEND);
    if (!endsWithin(grace + std::chrono::seconds(5)))
        killGroup();
}

bool ServerProcess::endsWithin(std::chrono::seconds grace) noexcept {
    if (pid_ < 0)
        return true;
    if (!scriptEnded(connectionOf(pid_), static_cast<int>(grace.count() * 1000)))
        return false;
    closeSocket(connectionOf(pid_));
    pid_ = -1;
    return true;
}

void ServerProcess::killGroup() noexcept {
    if (pid_ < 0)
        return;
    sendAll(connectionOf(pid_), "kill\n");
    if (!scriptEnded(connectionOf(pid_), 30'000))
        std::fputs("server_process.sh did not end after the kill\n", stderr);
    closeSocket(connectionOf(pid_));
    pid_ = -1;
}

std::string hostPath(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(const WCHAR*);
    const auto absolute = std::filesystem::absolute(path);
    char* converted = wineFunction<ToUnix>("wine_get_unix_file_name")(absolute.c_str());
    if (converted == nullptr)
        throw std::runtime_error("Wine has no Linux name for " + absolute.string());
    std::string result(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

// Wine's file functions read /proc in the Wine server's process, which runs as the user
// that runs the test.
bool hostProgramsRunAsRoot() {
    std::ifstream status(dosPath("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            std::string real, effective;
            ids >> real >> effective;
            return effective == "0";
        }
    }
    throw std::runtime_error("Wine's /proc/self/status names no user");
}

}  // namespace tl::installer::testing
