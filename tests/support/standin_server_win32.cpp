// A stand-in for the hosted server on Windows, shipped as node.exe in the test builds of
// the Windows end-to-end tests (tests/fixtures/standin/node.exe plays it on POSIX). It records how
// the launcher started it in <root>/runs/<n>/ (n counts the runs: its arguments, working folder and
// the two variables the launcher sets), then ends with the code that line n of <root>/server-plan
// names ("exit CODE"), or with 0 when there is no such line.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void record(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Wide throughout: the narrow forms are in the runtime's own code page, not UTF-8.
std::string utf8(const std::wstring& text) {
    return fs::path(text).string();
}

std::string variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? utf8(value) : "unset";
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

    std::ifstream plan(root / "server-plan");
    std::string line;
    for (int i = 0; i < run && std::getline(plan, line); ++i) {
    }
    if (!plan || line.rfind("exit ", 0) != 0)
        return 0;
    return std::atoi(line.c_str() + 5);
}
