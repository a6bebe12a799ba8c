#include "launcher/usage.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "launcher/command_line.h"
#include "release/release_server.h"

namespace tl::installer {
namespace {

// The usage and the table in docs/options.md list the same options, so an option added to
// the command line shows up in --help and is missed in the page at once.
TEST(Usage, EveryOptionIsInTheUsageAndInTheOptionsPage) {
    std::ifstream page(std::string(TELLUR_SOURCE_DIR) + "/docs/options.md");
    ASSERT_TRUE(page) << "docs/options.md";
    std::stringstream text;
    text << page.rdbuf();
    const std::string usage = launcherUsage();
    for (const auto& option : commandLineOptions()) {
        EXPECT_NE(text.str().find(std::string("`") + option.name + "`"), std::string::npos)
            << option.name;
        std::string line = std::string("\n  ") + option.name;
        if (option.value != nullptr)
            line += std::string(" ") + option.value;
        EXPECT_NE(usage.find(line), std::string::npos) << option.name;
    }
    EXPECT_NE(usage.find(std::string(defaultServerUrl)), std::string::npos);
}

}  // namespace
}  // namespace tl::installer
