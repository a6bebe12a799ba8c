#pragma once

#include <string>

namespace tl::installer::publish {

// The signed form of a release document: the Ed25519 signature over `body` as 128
// lower-case hex characters, a line feed, then `body` exactly as signed.
std::string signDocument(const std::string& privateKeyPem, const std::string& body);

}  // namespace tl::installer::publish
