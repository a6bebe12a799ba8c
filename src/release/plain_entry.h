#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tl::installer {

// One member of an entry in plain form: a string or an unsigned integer.
struct PlainMember {
    std::string_view key;
    std::string_view text;  // a string's bytes, between its quotes
    std::optional<std::uint64_t> number;
};

// A file entry as a publisher writes it: an object without spaces, at most kMostMembers
// members, every key and string printable ASCII without escapes, every number a JSON
// unsigned integer that fits 64 bits.
struct PlainEntry {
    static constexpr std::size_t kMostMembers = 8;
    std::array<PlainMember, kMostMembers> members;
    std::size_t count = 0;
};

// Reads `text` when it is an entry in plain form, as a JSON parser would read it; nothing
// when it is not, valid JSON or not: such an entry is for the parser.
std::optional<PlainEntry> readPlainEntry(std::string_view text);

}  // namespace tl::installer
