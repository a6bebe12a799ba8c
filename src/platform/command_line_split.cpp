#include "platform/process.h"

namespace tl::installer {
namespace {

bool isBlank(NativeChar unit) {
    return unit == ' ' || unit == '\t';
}

}  // namespace

std::vector<NativeString> splitCommandLine(NativeStringView commandLine) {
    std::vector<NativeString> arguments;
    std::size_t index = 0;
    const std::size_t length = commandLine.size();
    while (true) {
        while (index < length && isBlank(commandLine[index]))
            ++index;
        if (index == length)
            break;

        NativeString argument;
        bool quoted = false;
        while (index < length && (quoted || !isBlank(commandLine[index]))) {
            std::size_t backslashes = 0;
            while (index < length && commandLine[index] == '\\') {
                ++backslashes;
                ++index;
            }
            if (index < length && commandLine[index] == '"') {
                // Before a quote, pairs of backslashes stand for one each; an odd one out
                // makes the quote itself literal.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1)
                    argument.push_back('"');
                else
                    quoted = !quoted;
                ++index;
                continue;
            }
            argument.append(backslashes, '\\');
            if (index < length && (quoted || !isBlank(commandLine[index]))) {
                argument.push_back(commandLine[index]);
                ++index;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace tl::installer
