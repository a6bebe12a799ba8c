#pragma once

#include <filesystem>
#include <string>

namespace tl::installer {

// root-identity: what a root draws its place in a staged rollout from. Made at random the
// first time it is asked for and kept; it never leaves the root (the release server learns
// nothing about the root), so every root decides for itself, the same way at every check.

// The root's identity, made and written atomically when there is none yet (or when the file
// holds anything but 32 lower-case hex digits, which nobody but the launcher writes).
std::string rootIdentity(const std::filesystem::path& root);

}  // namespace tl::installer
