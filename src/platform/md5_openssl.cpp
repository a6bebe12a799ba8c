/*
 * Hashes the whole input with one OpenSSL call and throws if that fails.
 */
#include "platform/md5.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "platform/sha256.h"

namespace tl::installer {

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 of " + std::to_string(bytes.size()) + " bytes failed");
    // EVP_Digest sets length to 16 for MD5, so the unused rest of the buffer is left out.
    return toHex(digest, length);
}

}  // namespace tl::installer
