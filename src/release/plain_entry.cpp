/*
 * Reads a flat JSON object in one forward pass and gives up with nothing at the first byte outside
 * the plain form. The helpers share one cursor, `at`, and leave it just past what they read, so
 * they must be called in text order. The keys and strings returned are views into the given text,
 * which must outlive them.
 */
#include "release/plain_entry.h"

namespace tl::installer {
namespace {

// Reads the string that starts at text[at] (a quote) up to its closing quote.
std::optional<std::string_view> plainString(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"')
        return std::nullopt;
    const std::size_t begin = ++at;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"')
            return text.substr(begin, at++ - begin);
        // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
        // (above 0x7e).
        if (c < 0x20 || c > 0x7e || c == '\\')
            return std::nullopt;
    }
    return std::nullopt;
}

// A JSON unsigned integer: no sign, no leading zero, no fraction or exponent, and within 64
// bits, which is what the parser reads as unsigned.
std::optional<std::uint64_t> plainNumber(std::string_view text, std::size_t& at) {
    const std::size_t begin = at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
        // still fits, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // "0" passes and "07" does not. A fraction or exponent stops the digits, and the caller then
    // refuses the '.' or 'e' it finds instead of ',' or '}'.
    if (at == begin || (text[begin] == '0' && at - begin > 1))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<PlainEntry> readPlainEntry(std::string_view text) {
    PlainEntry entry;
    std::size_t at = 0;
    if (text.size() < 2 || text[at++] != '{')
        return std::nullopt;
    if (text == "{}")
        return entry;
    for (;;) {
        if (entry.count == PlainEntry::kMostMembers)
            return std::nullopt;
        PlainMember& member = entry.members[entry.count++];
        const auto key = plainString(text, at);
        if (!key || at >= text.size() || text[at++] != ':')
            return std::nullopt;
        member.key = *key;
        if (at < text.size() && text[at] == '"') {
            const auto value = plainString(text, at);
            if (!value)
                return std::nullopt;
            member.text = *value;
        } else {
            member.number = plainNumber(text, at);
            if (!member.number)
                return std::nullopt;
        }
        if (at >= text.size())
            return std::nullopt;
        const char next = text[at++];
        // The brace must be the last byte, so even a trailing space is refused. After a comma the
        // loop demands another key, which refuses {"a":1,}.
        if (next == '}')
            return at == text.size() ? std::optional(entry) : std::nullopt;
        if (next != ',')
            return std::nullopt;
    }
}

}  // namespace tl::installer
