#pragma once

#include <filesystem>
#include <string>

namespace tl::installer::publish {

// Writes a new key pair's private half to `keyFile` (never over an existing file, owner
// access only) and returns the public half as 64 lower-case hex characters.
std::string generateKeyFile(const std::filesystem::path& keyFile);

// The PEM text of the private key in `keyFile`, refused when others can access the file.
std::string readPrivateKey(const std::filesystem::path& keyFile);

// The public half of a private key, 64 lower-case hex characters.
std::string publicKeyHex(const std::string& privateKeyPem);

// Refuses a private key that lies inside `folder` (the build or the store): whatever is
// there ends up published.
void checkKeyOutside(const std::filesystem::path& keyFile, const std::filesystem::path& folder);

// Throws a usage error unless `hex` is 64 lower-case hexadecimal characters.
void checkPublicKeyHex(const std::string& hex);

}  // namespace tl::installer::publish
