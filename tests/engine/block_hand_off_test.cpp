#include "engine/block_hand_off.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/failure_message.h"

namespace tl::installer {
namespace {

using testing::messageOf;

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 % 253);
    return bytes;
}

// Pieces of any size come out as the same bytes in the same order, in blocks of at most
// one block size, the thread of the consumer being another one.
TEST(BlockHandOff, TheConsumerGetsEveryByteInOrderOnAThreadOfItsOwn) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{3'000'001}}) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{16'384}, std::size_t{700'000}}) {
            if (piece == 1 && size > 1000)
                continue;  // a byte at a time is only worth it on a small body
            SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(piece));
            const std::string bytes = patterned(size);
            std::string consumed;
            bool otherThread = true;
            const auto producer = std::this_thread::get_id();
            BlockHandOff handOff([&](std::string_view block) {
                EXPECT_LE(block.size(), BlockHandOff::kBlockSize);
                otherThread = otherThread && std::this_thread::get_id() != producer;
                consumed.append(block);
            });
            for (std::size_t at = 0; at < size; at += piece)
                handOff.append(std::string_view(bytes).substr(at, piece));
            handOff.finish();
            EXPECT_TRUE(consumed == bytes);
            EXPECT_TRUE(otherThread);
        }
    }
}

// The consumer's failure stops the producer at its next call, at the latest at finish().
TEST(BlockHandOff, TheConsumersFailureReachesTheProducer) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{5'000'000}}) {
        SCOPED_TRACE(size);
        BlockHandOff handOff([](std::string_view) { throw std::runtime_error("Corrupt"); });
        const std::string bytes = patterned(size);
        EXPECT_EQ(messageOf([&] {
                      for (std::size_t at = 0; at < size; at += 65'536)
                          handOff.append(std::string_view(bytes).substr(at, 65'536));
                      handOff.finish();
                  }),
                  "Corrupt");
    }
}

// A producer that gives up (a cancelled download) leaves nothing running.
TEST(BlockHandOff, GivingUpHalfWayDropsTheRest) {
    std::size_t consumed = 0;
    {
        BlockHandOff handOff([&](std::string_view block) { consumed += block.size(); });
        handOff.append(patterned(2 * BlockHandOff::kBlockSize + 10));
    }
    EXPECT_LE(consumed, 2 * BlockHandOff::kBlockSize);
}

}  // namespace
}  // namespace tl::installer
