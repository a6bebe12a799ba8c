// A stand-in for the hosted server on Windows, shipped as node.exe in the test builds of
// the Windows end-to-end tests (tests/fixtures/standin/node.exe plays it on POSIX). It records how
// the launcher started it in <root>/runs/<n>/ (n counts the runs: its arguments, working folder,
// the two variables the launcher sets and the program that started it, then "started"), then
// follows line n of <root>/server-plan, and records the code it ends with in "ended":
//   exit CODE             end with CODE at once
//   wait-file NAME CODE   end with CODE once <root>/NAME exists (99 after a minute, so that a
//                         fault in the launcher fails a test instead of hanging it)
// A run without a line ends with 0.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <windows.h>

#include <tlhelp32.h>

namespace fs = std::filesystem;

namespace {

// Renamed into place once complete, so that a waiting test never reads half of it.
void record(const fs::path& file, const std::string& text) {
    fs::path temporary = file;
    temporary += ".tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, file);
}

// Wide throughout: the narrow forms are in the runtime's own code page, not UTF-8.
std::string utf8(const std::wstring& text) {
    return fs::path(text).string();
}

std::string variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? utf8(value) : "unset";
}

// The program file of the process that started this one, or "unknown".
std::string parentProgram() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return "unknown";
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (process == nullptr)
        return "unknown";
    wchar_t path[32768];
    DWORD length = sizeof path / sizeof path[0];
    const bool named = QueryFullProcessImageNameW(process, 0, path, &length) != 0;
    CloseHandle(process);
    return named ? utf8(std::wstring(path, length)) : "unknown";
}

int waitForFile(const fs::path& file, int code) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code error;
    while (!fs::exists(file, error)) {
        if (std::chrono::steady_clock::now() > deadline)
            return 99;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const fs::path here = fs::absolute(argv[0]).parent_path();
    const fs::path root = here.parent_path().parent_path();
    int run = 1;
    while (fs::exists(root / "runs" / std::to_string(run)))
        ++run;
    const fs::path runFolder = root / "runs" / std::to_string(run);
    fs::create_directories(runFolder);
    std::string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += "[" + utf8(argv[i]) + "]";
    record(runFolder / "args", arguments);
    record(runFolder / "cwd", fs::current_path().string());
    record(runFolder / "state", variable(L"TELLUR_STATE"));
    record(runFolder / "flag", variable(L"TELLUR_UPDATE_FLAG"));
    record(runFolder / "launcher", parentProgram());
    record(runFolder / "started", "");

    std::ifstream plan(root / "server-plan");
    std::string line;
    for (int i = 0; i < run && std::getline(plan, line); ++i) {
    }
    std::istringstream words(plan ? line : std::string());
    std::string what, name;
    int code = 0;
    if (words >> what && what == "wait-file" && words >> name >> code)
        code = waitForFile(root / name, code);
    else if (what != "exit" || !(words >> code))
        code = 0;
    record(runFolder / "ended", std::to_string(code));
    return code;
}
