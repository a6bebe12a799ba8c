#include "support/host_program.h"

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

}  // namespace

// Wine starts a Linux program from CreateProcessW but returns no handle to it. So a script of
// ours (host_program.sh) runs the program and connects back to the test: the test closing
// its end stops the program (also when the test itself ends), and the script's end closing
// tells the test that the program has ended.
struct HostProgram::Process {
    SocketHandle connection = kNoSocket;
    bool ended = false;
};

HostProgram::HostProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& log)
    : process_(std::make_unique<Process>()) {
    std::uint16_t port = 0;
    const SocketHandle listener = listenOnLoopback(port);
    const std::string shell = "/bin/bash";
    std::wstring commandLine =
        quoted(shell) + L" " +
        quoted(std::string(TELLUR_SOURCE_DIR) + "/tests/support/host_program.sh") + L" " +
        quoted(std::to_string(port)) + L" " + quoted(hostPath(log)) + L" " + quoted(program);
    for (const auto& argument : arguments)
        commandLine += L" " + quoted(argument);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(dosPath(shell).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &started)) {
        const DWORD error = ::GetLastError();
        closeSocket(listener);
        throw std::runtime_error("Wine could not start " + program + " (error " +
                                 std::to_string(error) + ")");
    }
    // Wine gives no handles for a Linux program; close any it might give.
    if (started.hThread != nullptr)
        ::CloseHandle(started.hThread);
    if (started.hProcess != nullptr)
        ::CloseHandle(started.hProcess);
    WSAPOLLFD connecting{static_cast<SOCKET>(listener), POLLRDNORM, 0};
    const bool connected = ::WSAPoll(&connecting, 1, 30'000) > 0;
    process_->connection = connected ? acceptConnection(listener) : kNoSocket;
    closeSocket(listener);
    if (process_->connection == kNoSocket)
        throw std::runtime_error("host_program.sh did not connect within 30 s to run " + program);
    // A stop waits for the script's end, but not for ever.
    const DWORD timeoutMs = 30'000;
    ::setsockopt(static_cast<SOCKET>(process_->connection), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
}

HostProgram::~HostProgram() {
    stop();
}

bool HostProgram::running() {
    if (process_->connection == kNoSocket || process_->ended)
        return false;
    WSAPOLLFD poll{static_cast<SOCKET>(process_->connection), POLLRDNORM, 0};
    if (::WSAPoll(&poll, 1, 0) == 0)
        return true;
    // The script says nothing before the program's end, and closes its end after.
    process_->ended = true;
    return false;
}

void HostProgram::stop() noexcept {
    const SocketHandle connection = process_->connection;
    if (connection == kNoSocket)
        return;
    ::shutdown(static_cast<SOCKET>(connection), SD_SEND);
    char buffer[256];
    while (receiveSome(connection, buffer, sizeof buffer) > 0) {
    }
    closeSocket(connection);
    process_->connection = kNoSocket;
    process_->ended = true;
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
