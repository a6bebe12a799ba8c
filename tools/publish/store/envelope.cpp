/*
 * Signs the exact bytes of a body and puts the hex signature on a line before it; changing the
 * body afterwards, even its spacing, breaks the match.
 */
#include "store/envelope.h"

#include <cstdint>
#include <span>

#include "platform/ed25519.h"
#include "platform/sha256.h"

namespace tl::installer::publish {

std::string signDocument(const std::string& privateKeyPem, const std::string& body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    const Ed25519Signature signature = signEd25519(privateKeyPem, std::span(bytes, body.size()));
    return toHex(signature.data(), signature.size()) + "\n" + body;
}

}  // namespace tl::installer::publish
