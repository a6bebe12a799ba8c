// A program for process tests on every platform: writes the arguments it received, one a
// line, into "child-arguments" in its working folder, waits the milliseconds its first
// argument names, and exits with the code its second argument names.
//
// Started as "--list-handles [value...]", it writes instead into "child-handles" what it
// holds besides its standard handles: here every open descriptor above 2; on Windows the
// kind of its standard output, then each of the handle values given that is open, with its
// kind and, for a file, its path; into an open pipe it writes a byte, which its parent sees.
//
// A copy with a file "stand-in" beside it stands in for the server instead, whatever its
// arguments (support/standin_program.h): it records beside itself how it was started, then
// ends as that file says.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

void writeRecord(const fs::path& name, const std::vector<std::string>& lines) {
    fs::path temporary = name;
    temporary += ".tmp";
    {
        std::ofstream record(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& line : lines)
            record << line << '\n';
    }
    // Renamed only when complete, so that a waiting test never reads half of it.
    std::error_code error;
    fs::rename(temporary, name, error);
}

std::string text(const fs::path& path) {
    const auto utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

fs::path ownPath() {
#ifdef _WIN32
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    return fs::path(std::wstring(path, length));
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// What the console (here: the session) the program runs in is: on Windows the processes
// attached to it, one a line; here the session's id.
std::vector<std::string> console() {
    std::vector<std::string> lines;
#ifdef _WIN32
    DWORD processes[256];
    const DWORD count = GetConsoleProcessList(processes, 256);
    for (DWORD i = 0; i < count && i < 256; ++i)
        lines.push_back(std::to_string(processes[i]));
#else
    lines.push_back(std::to_string(::getsid(0)));
#endif
    return lines;
}

int ownId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
}

std::string firstLine(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    std::getline(file, line);
    return line;
}

// The stand-in server: records its arguments, program, working folder, TELLUR_PROBE,
// console and process id, then, told "wait-for-go", waits (half a minute at most) for a file
// "go" and leaves "done"; it ends with the code in "exit-code" (0 without one).
int standIn(int argc, char** argv, const fs::path& here, const std::string& behaviour) {
    writeRecord(here / "args", std::vector<std::string>(argv + 1, argv + argc));
    writeRecord(here / "program", {argv[0]});
    writeRecord(here / "cwd", {text(fs::current_path())});
    const char* probe = std::getenv("TELLUR_PROBE");
    writeRecord(here / "env", {probe != nullptr ? probe : "unset"});
    writeRecord(here / "console", console());
    writeRecord(here / "pid", {std::to_string(ownId())});
    if (behaviour == "wait-for-go") {
        for (int attempt = 0; attempt < 3000 && !fs::exists(here / "go"); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writeRecord(here / "done", {});
    }
    return std::atoi(firstLine(here / "exit-code").c_str());
}

#ifdef _WIN32
std::string kindOf(HANDLE handle) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK:
            return "file";
        case FILE_TYPE_CHAR:
            return "character device";
        default:
            return "none";
    }
}
#endif

std::vector<std::string> heldHandles(int argc, char** argv) {
    std::vector<std::string> held;
#ifdef _WIN32
    // Inherited handles come through: what standard output is.
    held.push_back("standard output: " + kindOf(GetStdHandle(STD_OUTPUT_HANDLE)));
    for (int i = 2; i < argc; ++i) {
        const auto handle = reinterpret_cast<HANDLE>(std::strtoull(argv[i], nullptr, 10));
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags))
            continue;
        std::string line = std::string(argv[i]) + " " + kindOf(handle);
        if (GetFileType(handle) == FILE_TYPE_PIPE) {
            DWORD written = 0;
            WriteFile(handle, "!", 1, &written, nullptr);
        } else if (GetFileType(handle) == FILE_TYPE_DISK) {
            wchar_t path[1024];
            const DWORD length = GetFinalPathNameByHandleW(handle, path, 1024, 0);
            line += " " +
                    std::filesystem::path(std::wstring(path, length < 1024 ? length : 0)).string();
        }
        held.push_back(line);
    }
#else
    (void)argc;
    (void)argv;
    std::error_code error;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
        entries.push_back(entry.path().filename().string());
    for (const auto& name : entries) {
        if (std::atoi(name.c_str()) <= 2)
            continue;
        const auto target = std::filesystem::read_symlink("/proc/self/fd/" + name, error);
        // The listing's own descriptor is gone by now.
        if (!error)
            held.push_back(name + " " + target.string());
    }
#endif
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path here = ownPath().parent_path();
    if (fs::exists(here / "stand-in"))
        return standIn(argc, argv, here, firstLine(here / "stand-in"));
    if (argc > 1 && std::strcmp(argv[1], "--list-handles") == 0) {
        writeRecord("child-handles", heldHandles(argc, argv));
        return 0;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    writeRecord("child-arguments", arguments);
    if (argc > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
    return argc > 2 ? std::atoi(argv[2]) : 0;
}
