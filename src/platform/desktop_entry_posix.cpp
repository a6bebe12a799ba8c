#include "platform/desktop_entry.h"

#include <stdexcept>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/native_text.h"

namespace tl::installer {
namespace {

std::string utf8Of(const std::filesystem::path& path) {
    auto text = nativeToUtf8(path.native());
    if (!text)
        throw std::runtime_error("A desktop entry needs UTF-8 paths: " + path.string());
    return std::move(*text);
}

// The escapes every string value of a desktop entry takes; a leading space would otherwise
// be dropped by readers.
std::string escapeStringValue(std::string_view value) {
    std::string escaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case ' ':
                escaped += (i == 0) ? "\\s" : " ";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string quoteDesktopEntryArgument(const std::string& program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';  // a lone % would start a field code
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string desktopEntryText(const DesktopEntry& entry) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escapeStringValue(entry.name) + "\n";
    text += "Exec=" + escapeStringValue(quoteDesktopEntryArgument(utf8Of(entry.program))) + "\n";
    text += "Path=" + escapeStringValue(utf8Of(entry.workingFolder)) + "\n";
    text += "Terminal=true\n";
    return text;
}

void writeDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry) {
    const std::string text = desktopEntryText(entry);
    AtomicFile entryFile(file, std::filesystem::path(file) += ".tmp",
                         "Cannot write " + file.string());
    // Some desktops only trust an executable entry, whatever the umask says.
    entryFile.setMode(std::filesystem::perms(0755));
    entryFile.write(text);
    entryFile.commit();
}

}  // namespace tl::installer
