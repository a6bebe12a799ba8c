#pragma once

// Shared by the fuzz targets: what counts as an expected failure, and the signing step that
// lets fuzzed bodies past the signature check.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/sha256.h"

namespace tl::installer::fuzzing {

inline constexpr std::string_view kTestPublicKey = TELLUR_TEST_PUBLIC_KEY;

[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "\n*** unexpected outcome: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

inline void require(bool condition, std::string_view what) {
    if (!condition)
        fail(what);
}

// The messages a target may fail with: exact texts, and texts that begin with a prefix.
struct Expected {
    std::initializer_list<std::string_view> messages;
    std::initializer_list<std::string_view> prefixes = {};
    bool stoiErrors = false;  // std::invalid_argument / std::out_of_range of the interval
};

inline bool isListed(std::string_view message, const Expected& expected) {
    for (const auto m : expected.messages) {
        if (message == m)
            return true;
    }
    for (const auto p : expected.prefixes) {
        if (message.starts_with(p))
            return true;
    }
    return false;
}

// Runs `call`; any failure other than the listed runtime errors and the JSON library's
// parse, type and out-of-range errors aborts, so that libFuzzer keeps the input.
template <typename Call>
void expectOnly(const Expected& expected, Call&& call) {
    try {
        call();
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::type_error&) {
    } catch (const nlohmann::json::out_of_range&) {
    } catch (const nlohmann::json::exception& error) {
        fail(std::string("JSON library error of an unexpected kind: ") + error.what());
    } catch (const std::invalid_argument& error) {
        if (!expected.stoiErrors || typeid(error) != typeid(std::invalid_argument) ||
            std::string_view(error.what()) != "invalid stoi argument") {
            fail(std::string("invalid_argument: ") + error.what());
        }
    } catch (const std::out_of_range& error) {
        if (!expected.stoiErrors || typeid(error) != typeid(std::out_of_range) ||
            std::string_view(error.what()) != "stoi argument out of range") {
            fail(std::string("out_of_range: ") + error.what());
        }
    } catch (const std::runtime_error& error) {
        // Exactly a runtime error: system and file-system errors are not expected here.
        if (typeid(error) != typeid(std::runtime_error))
            fail(std::string(typeid(error).name()) + ": " + error.what());
        if (!isListed(error.what(), expected))
            fail(std::string("unlisted message: ") + error.what());
    } catch (const std::exception& error) {
        fail(std::string(typeid(error).name()) + ": " + error.what());
    } catch (...) {
        fail("an exception that is no std::exception");
    }
}

// Signs with the test key, loaded once: decoding the PEM text costs more than the whole
// document check, so the harness keeps the key instead of going through signEd25519.
class TestKeySigner {
  public:
    TestKeySigner() {
        BIO* bio = BIO_new_file(TELLUR_TEST_FIXTURES "/test-release-key.pem", "r");
        require(bio != nullptr, "cannot open the test key");
        key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        require(key_ != nullptr && EVP_PKEY_get_base_id(key_) == EVP_PKEY_ED25519,
                "cannot read the test key");
    }
    ~TestKeySigner() { EVP_PKEY_free(key_); }
    TestKeySigner(const TestKeySigner&) = delete;
    TestKeySigner& operator=(const TestKeySigner&) = delete;

    std::string signatureHex(const std::uint8_t* data, std::size_t size) const {
        std::uint8_t signature[64];
        std::size_t length = sizeof signature;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const bool signed_ = context != nullptr &&
                             EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) == 1 &&
                             EVP_DigestSign(context, signature, &length, data, size) == 1 &&
                             length == 64;
        EVP_MD_CTX_free(context);
        require(signed_, "cannot sign with the test key");
        return tl::installer::toHex(signature, length);
    }

  private:
    EVP_PKEY* key_ = nullptr;
};

// An input that already has the shape of an envelope (a line feed at offset 128) is taken as
// it is, which exercises the envelope checks; any other input is a body, signed here with the
// test key, which exercises the document rules behind the signature.
inline std::string envelopeFor(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (size >= 129 && input[128] == '\n')
        return input;
    static const TestKeySigner signer;
    return signer.signatureHex(data, size) + "\n" + input;
}

}  // namespace tl::installer::fuzzing
