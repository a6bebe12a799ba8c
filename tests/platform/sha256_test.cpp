#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tl::installer::testing {
namespace {

std::string digestOf(const std::string& bytes, std::size_t pieceSize) {
    Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        hash.update(bytes.data() + at, std::min(pieceSize, bytes.size() - at));
    }
    const auto digest = hash.finish();
    return toHex(digest.data(), digest.size());
}

TEST(PlatformSha256, GivesTheStandardVectorsWhateverThePieces) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* sha256;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            if (piece == 1 && c.bytes.size() > 1000)
                continue;
            EXPECT_EQ(digestOf(c.bytes, piece), c.sha256);
        }
    }
}

TEST(PlatformSha256, HexIsLowerCaseHighNibbleFirst) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(toHex(bytes, 0), "");
}

}  // namespace
}  // namespace tl::installer::testing
