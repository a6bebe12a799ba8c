#include <cctype>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands/add.h"
#include "commands/command_line.h"
#include "commands/release.h"
#include "commands/signing_keys.h"
#include "commands/verify.h"
#include "store/channel_manifest.h"
#include "store/keys.h"

namespace tl::installer::publish {
namespace {

int parseLevel(const Command& command) {
    const auto text = command.optional("level");
    if (!text)
        return 19;
    std::size_t used = 0;
    int level = 0;
    try {
        level = std::stoi(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text->size() || level < 1 || level > 22)
        throw UsageError("--level must be a number from 1 to 22");
    return level;
}

unsigned parsePatchFromVersions(const Command& command) {
    const auto text = command.optional("patch-from-versions");
    if (!text)
        return 0;
    std::size_t used = 0;
    unsigned long count = 0;
    try {
        count = std::stoul(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text->size() || text->empty() ||
        !std::isdigit(static_cast<unsigned char>((*text)[0])) || count > 100) {
        throw UsageError("--patch-from-versions must be a number from 0 to 100");
    }
    return static_cast<unsigned>(count);
}

AddRequest addRequest(const Command& command) {
    AddRequest request{command.required("store"), command.required("from"),
                       command.required("version"), command.optional("notes").value_or(""),
                       parseLevel(command)};
    request.patchFromVersions = parsePatchFromVersions(command);
    return request;
}

// Checked before any work, so that a wrong value refuses the command line at once.
std::optional<std::string> expiresIn(const Command& command) {
    auto text = command.optional("expires-in");
    if (text)
        parseExpiresIn(*text);
    return text;
}

int run(const Command& command) {
    if (command.help) {
        std::cout << helpText(command.name);
        return 0;
    }
    const std::string& name = command.name;
    if (name == "keygen") {
        std::cout << generateKeyFile(command.required("key")) << "\n";
    } else if (name == "pubkey") {
        std::cout << publicKeyHex(readPrivateKey(command.required("key"))) << "\n";
    } else if (name == "add") {
        const auto request = addRequest(command);
        checkKeyOutside(command.required("key"), request.build);
        checkKeyOutside(command.required("key"), request.store);
        addBuild(request, readPrivateKey(command.required("key")));
    } else if (name == "release") {
        checkChannel(command.required("channel"));
        const auto expiry = expiresIn(command);
        checkKeyOutside(command.required("key"), command.required("store"));
        releaseBuild(command.required("store"), command.required("channel"),
                     command.required("version"), readPrivateKey(command.required("key")), expiry);
    } else if (name == "refresh") {
        checkChannel(command.required("channel"));
        const auto expiry = expiresIn(command);
        checkKeyOutside(command.required("key"), command.required("store"));
        refreshChannel(command.required("store"), command.required("channel"),
                       readPrivateKey(command.required("key")), expiry);
    } else if (name == "publish") {
        checkChannel(command.required("channel"));
        const auto expiry = expiresIn(command);
        const auto request = addRequest(command);
        checkKeyOutside(command.required("key"), request.build);
        checkKeyOutside(command.required("key"), request.store);
        const std::string key = readPrivateKey(command.required("key"));
        addBuild(request, key);
        releaseBuild(command.required("store"), command.required("channel"),
                     command.required("version"), key, expiry);
    } else if (name == "delegate") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        const auto signers = parseSigners(command.required("signers"));
        checkKeyOutside(command.required("root-key"), command.required("store"));
        delegateSigningKeys(command.required("store"), readPrivateKey(command.required("root-key")),
                            signers, validFor);
    } else if (name == "revoke") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        const auto signer = parseSigners(command.required("signer"));
        if (signer.size() != 1)
            throw UsageError("--signer takes one public key");
        checkKeyOutside(command.required("root-key"), command.required("store"));
        revokeSigningKey(command.required("store"), readPrivateKey(command.required("root-key")),
                         signer[0], validFor);
    } else if (name == "rotate-root") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        checkKeyOutside(command.required("root-key"), command.required("store"));
        checkKeyOutside(command.required("new-root-key"), command.required("store"));
        rotateRootKey(command.required("store"), readPrivateKey(command.required("root-key")),
                      readPrivateKey(command.required("new-root-key")), validFor);
    } else if (name == "verify") {
        checkPublicKeyHex(command.required("public-key"));
        return verifyStore(command.required("store"), command.required("public-key"), std::cout)
                   ? 0
                   : 1;
    }
    return 0;
}

}  // namespace
}  // namespace tl::installer::publish

int main(int argc, char** argv) {
    using namespace tl::installer::publish;
    try {
        return run(parseCommandLine(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const UsageError& error) {
        std::cerr << "tellur-publish: " << error.what() << " (see tellur-publish --help)\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tellur-publish: " << error.what() << "\n";
        return 1;
    }
}
