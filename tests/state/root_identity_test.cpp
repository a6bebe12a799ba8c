/*
 * Checks that a root gets 32 lower-case hexadecimal characters at first use, stored in
 * "root-identity" and returned unchanged afterwards, while another root gets different ones.
 */
#include "state/root_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace tl::installer {
namespace {

using testing::readFile;
using testing::writeFile;

class RootIdentity : public testing::TempDirTest {};

TEST_F(RootIdentity, IsMadeOnceAtRandomAndKept) {
    const std::string identity = rootIdentity(dir());
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readFile(dir() / "root-identity"), identity);
    EXPECT_EQ(rootIdentity(dir()), identity);

    testing::TempDir other;
    EXPECT_NE(rootIdentity(other.path()), identity);
}

TEST_F(RootIdentity, AFileThatHoldsNoIdentityIsReplaced) {
    // One row per rule: empty, too short, right length but upper case, and a valid value made 33
    // characters long by a newline. Reading does not trim, so the last one is replaced too.
    for (const char* kept :
         {"", "short", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef\n"}) {
        writeFile(dir() / "root-identity", kept);
        const std::string identity = rootIdentity(dir());
        EXPECT_NE(identity, kept);
        EXPECT_EQ(identity.size(), 32u);
        EXPECT_EQ(readFile(dir() / "root-identity"), identity);
    }
}

}  // namespace
}  // namespace tl::installer
