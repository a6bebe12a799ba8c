#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tl::installer {

// The platform's own text for paths, command lines and system calls: UTF-16 on Windows,
// UTF-8 bytes on POSIX.
using NativeString = std::filesystem::path::string_type;
using NativeChar = NativeString::value_type;
using NativeStringView = std::basic_string_view<NativeChar>;

// Nothing when the input is not valid text of its encoding.
std::optional<std::string> nativeToUtf8(NativeStringView text);
std::optional<NativeString> utf8ToNative(std::string_view text);

}  // namespace tl::installer
