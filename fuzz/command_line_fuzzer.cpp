// parseCommandLine on an argument vector made by splitting the input at NUL bytes.

#include <vector>

#include "fuzz_support.h"
#include "launcher/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer;
    using namespace tl::installer::fuzzing;
    static const Expected kCommandLineFailures{
        {"Missing value for --root", "Missing value for --server", "Missing value for --interval",
         "Missing value for --channel", "--channel takes live or dev",
         "Cannot locate the local app data folder.", "Cannot locate the executable.",
         "Invalid Windows text."},
        {"Unknown argument "},
        /*stoiErrors=*/true};

    // Element 0 is the program's own name and is never read as an option.
    std::vector<NativeString> arguments{NativeString("TellurServer.exe")};
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t begin = 0;
    for (std::size_t i = 0; size != 0 && i <= size; ++i) {  // empty input: no arguments
        if (i == size || text[i] == '\0') {
            arguments.emplace_back(text + begin, text + i);
            begin = i + 1;
        }
    }
    std::vector<const NativeChar*> argv;
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    expectOnly(kCommandLineFailures, [&] {
        const LaunchOptions options =
            parseCommandLine(static_cast<int>(arguments.size()), argv.data());
        require(!options.server.empty() && options.server.back() == '/',
                "server does not end in /");
        require(options.channel.empty() || options.channel == "live" || options.channel == "dev",
                "channel other than live or dev");
        // Only a request for the usage ends without choosing an install root.
        require(options.help || !options.root.empty(), "no install root");
    });
    return 0;
}
