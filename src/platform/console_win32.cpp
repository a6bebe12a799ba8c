#include "platform/console.h"

#include <cstdlib>

#include <windows.h>

#include "platform/native_text.h"

namespace tl::installer {
namespace {

NativeString wide(const std::string& text) {
    return utf8ToNative(text).value_or(NativeString());
}

}  // namespace

void setConsoleTitle(std::string_view title) {
    const auto text = utf8ToNative(title);
    if (text)
        ::SetConsoleTitleW(text->c_str());
}

bool standardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Only Ctrl+C: Ctrl+Break and closing the window keep their default handling.
void ignoreConsoleInterrupt() {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
}

std::optional<std::string> environmentVariable(const std::string& name) {
    // The C runtime's copy, as the process received it.
    const wchar_t* value = ::_wgetenv(wide(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return nativeToUtf8(value);
}

// Children inherit the process environment block; the runtime's copy is kept in step with
// it so that both readers agree.
void setEnvironmentVariable(const std::string& name, const std::string& value) {
    const NativeString wideName = wide(name);
    const NativeString wideValue = wide(value);
    ::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
}

void removeEnvironmentVariable(const std::string& name) {
    const NativeString wideName = wide(name);
    ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    ::_wputenv_s(wideName.c_str(), L"");
}

}  // namespace tl::installer
