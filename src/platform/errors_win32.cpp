/*
 * Builds std::system_error objects from Windows error codes and from errno values. A Windows code
 * from 12000 to 12999 gets the category defined here, which looks its text up in winhttp.dll;
 * other Windows codes get the system category. errno values get the generic category, because the
 * system category on Windows reads its numbers as Windows codes.
 */
#include "platform/errors.h"

#include <cerrno>

#include <windows.h>

#include "platform/native_text.h"

namespace tl::installer {
namespace {

constexpr unsigned long kFirstWinhttpCode = 12000;
constexpr unsigned long kLastWinhttpCode = 12999;

// The text Windows keeps for `code`, from `module` when given; nothing found: empty.
std::string formatMessage(unsigned long code, HMODULE module) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0) |
                        FORMAT_MESSAGE_FROM_SYSTEM;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of its own allocation in
    // `buffer`, hence the cast. On failure the length is 0, which gives an empty text.
    const DWORD length =
        ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    ::LocalFree(buffer);
    // The texts end in a line break, sometimes after a full stop the system error adds again.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // "Access is denied.\r\n" arrives here as "Access is denied." and leaves as "Access is
    // denied".
    if (!text.empty() && text.back() == L'.')
        text.pop_back();
    return nativeToUtf8(text).value_or(std::string());
}

bool isWinhttpCode(unsigned long code) {
    return code >= kFirstWinhttpCode && code <= kLastWinhttpCode;
}

class WindowsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "winhttp"; }
    std::string message(int code) const override {
        const auto value = static_cast<unsigned long>(code);
        // Code 5 goes to the system's text, 12002 on to the module's.
        if (!isWinhttpCode(value))
            return std::system_category().message(code);
        // The module is loaded by whoever made the failing call; it is only borrowed here.
        std::string text = formatMessage(value, ::GetModuleHandleW(L"winhttp.dll"));
        // With winhttp.dll not loaded the handle is null and just the system's table is searched;
        // when that has no text either, 12002 reads "WinHTTP error 12002".
        if (text.empty())
            text = "WinHTTP error " + std::to_string(code);
        return text;
    }
    // Delegated so that comparisons with std::errc values come out as they do for the same code in
    // the system category.
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::system_category().default_error_condition(code);
    }
};

}  // namespace

std::system_error errnoError(int errorNumber, const std::string& context) {
    return std::system_error(errorNumber, std::generic_category(), context);
}

void throwErrno(const std::string& context) {
    throw errnoError(errno, context);
}

const std::error_category& windowsCategory() {
    static const WindowsCategory category;
    return category;
}

std::system_error windowsError(unsigned long code, const std::string& context) {
    const int value = static_cast<int>(code);
    if (isWinhttpCode(code))
        return std::system_error(value, windowsCategory(), context);
    return std::system_error(value, std::system_category(), context);
}

void throwLastWindowsError(const std::string& context) {
    throw windowsError(::GetLastError(), context);
}

}  // namespace tl::installer
