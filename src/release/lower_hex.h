#pragma once

#include <string_view>

namespace tl::installer {

// Exactly 64 characters of 0-9 and a-f: how release documents write a SHA-256 digest and an
// Ed25519 public key.
bool isLowerHex64(std::string_view text);

}  // namespace tl::installer
