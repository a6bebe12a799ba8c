/*
 * Runs the publishing tool: main parses the arguments into a Command, run guards the commands that
 * may create a store, and runCommand picks the action by name. The parse helpers turn option text
 * into numbers and requests, and throw UsageError when the text does not fit. runCommand uses them
 * ahead of the action they feed, so that a bad value stops the command before it changes the
 * store. main turns the outcome into an exit code: 2 for a usage error, 1 for another exception or
 * for a status or verify that yields false.
 */
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "commands/add.h"
#include "commands/command_line.h"
#include "commands/prune.h"
#include "commands/release.h"
#include "commands/signing_keys.h"
#include "commands/status.h"
#include "commands/sync.h"
#include "commands/verify.h"
#include "store/channel_manifest.h"
#include "store/keys.h"
#include "store/store.h"

namespace tl::installer::publish {
namespace {

// Serves both --level and --patch-level, which share the range 1 to 22; a missing option gives the
// fallback unchecked.
int parseLevel(const Command& command, const std::string& option, int fallback) {
    const auto text = command.optional(option);
    if (!text)
        return fallback;
    std::size_t used = 0;
    int level = 0;
    try {
        level = std::stoi(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // `used` counts the characters stoi consumed, so "19x" gives 2 against a size of 3 and is
    // refused. For an empty value both are 0, and it is the level, still 0, that refuses it.
    if (used != text->size() || level < 1 || level > 22)
        throw UsageError("--" + option + " must be a number from 1 to 22");
    return level;
}

// "512M", "4G" or a number of bytes; at least 1 MiB.
std::uint64_t parseMemory(const Command& command) {
    const auto text = command.optional("patch-memory");
    if (!text)
        return kDefaultPatchMemory;
    // For "8G" digits is 1, the unit is "G" and the shift 30; for a plain number digits is npos
    // and the count is in bytes. "8g" and "8GB" match no unit and get the shift -1.
    const auto digits = text->find_first_not_of("0123456789");
    const std::string unit = digits == std::string::npos ? "" : text->substr(digits);
    const int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // At most 13 characters also means at most 13 digits, which fit in 64 bits, so the stoull
    // below cannot overflow.
    if (digits == 0 || shift < 0 || text->size() > 13) {
        throw UsageError("--patch-memory must be a size such as 512M or 8G");
    }
    const std::uint64_t count = std::stoull(text->substr(0, digits));
    // The limit is 2^50 bytes. It is shifted down for the comparison before the count is shifted
    // up, so the product cannot overflow: with "G" the count may be at most 1048576. "1024K" is
    // exactly 1 MiB and passes, "1023K" does not.
    if (count > (std::uint64_t{1} << 50) >> shift || (count << shift) < (std::uint64_t{1} << 20))
        throw UsageError("--patch-memory must be a size such as 512M or 8G, at least 1M");
    return count << shift;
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
    // stoul takes a leading sign or blanks and would wrap "-1" round to a huge number, hence the
    // demand that the first character is a digit. An empty value needs its own test, since `used`
    // and the size are then both 0.
    if (used != text->size() || text->empty() ||
        !std::isdigit(static_cast<unsigned char>((*text)[0])) || count > 100) {
        throw UsageError("--patch-from-versions must be a number from 0 to 100");
    }
    return static_cast<unsigned>(count);
}

unsigned parseKeep(const std::string& text) {
    std::size_t used = 0;
    unsigned long count = 0;
    try {
        count = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The same checks as for --patch-from-versions. 0 is valid: no build is then kept just for
    // being new, which leaves those a channel names and those within the grace period.
    if (used != text.size() || text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        count > 10000) {
        throw UsageError("--keep must be a number from 0 to 10000");
    }
    return static_cast<unsigned>(count);
}

// Shared by add and publish, so that both take the same build options with the same defaults.
// --from becomes request.build.
AddRequest addRequest(const Command& command) {
    AddRequest request{command.required("store"), command.required("from"),
                       command.required("version"), command.optional("notes").value_or(""),
                       parseLevel(command, "level", 19)};
    request.patchLevel = parseLevel(command, "patch-level", kDefaultPatchLevel);
    request.patchMemory = parseMemory(command);
    request.patchFromVersions = parsePatchFromVersions(command);
    return request;
}

// Checked before any work, so that a wrong value refuses the command line at once.
std::optional<std::string> expiresIn(const Command& command) {
    auto text = command.optional("expires-in");
    // Called for the UsageError it throws; the parsed length is dropped, because the release
    // functions take the text itself.
    if (text)
        parseExpiresIn(*text);
    return text;
}

// Checked before any work, as --expires-in is.
std::optional<unsigned> rolloutPercent(const Command& command) {
    const auto text = command.optional("rollout");
    // Empty both without the option and for 100, which parseRolloutPercent maps to nothing;
    // releaseBuild then releases fully in either case.
    return text ? parseRolloutPercent(*text) : std::nullopt;
}

// What an add or publish into a folder without a store leaves when it fails: nothing. The
// folders it made are removed, and in a folder that was there but held no store, what it
// put there.
class NewStoreUndo {
  public:
    // Must be built before the command runs, since it records what was on the disk beforehand.
    explicit NewStoreUndo(const std::filesystem::path& store) : store_(store) {
        wasStore_ = isStore(store);
        std::error_code error;
        // Climbs from the store folder while the folders are missing, so firstMade_ ends as the
        // outermost missing one: for /srv/a/b with just /srv there, it is /srv/a. The root is its
        // own parent, so the loop has to stop there by itself.
        for (auto at = std::filesystem::absolute(store, error);
             !error && !at.empty() && !std::filesystem::exists(at, error); at = at.parent_path()) {
            firstMade_ = at;
            if (at == at.parent_path())
                break;
        }
    }

    void undo() const noexcept {
        if (wasStore_)
            return;
        // Called while an exception is being handled: a failed removal is ignored, so that the
        // error that caused the undo is the one reported.
        std::error_code ignored;
        // Nothing from firstMade_ downwards existed before the command, so the whole tree can go.
        if (!firstMade_.empty()) {
            std::filesystem::remove_all(firstMade_, ignored);
            return;
        }
        for (const char* name : {"blobs", "builds", "live", "dev", "channels.json", "store.json",
                                 "keys.json", "publish.lock"})
            std::filesystem::remove_all(store_ / name, ignored);
    }

  private:
    std::filesystem::path store_;
    std::filesystem::path firstMade_;  // the outermost folder that was not there; empty: none
    bool wasStore_ = true;
};

int runCommand(const Command& command);

int run(const Command& command) {
    const bool mayMakeAStore =
        command.name == "add" || command.name == "publish" || command.name == "delegate";
    // Help has to go straight through: it needs no --store, which the next step asks for.
    if (command.help || !mayMakeAStore)
        return runCommand(command);
    const NewStoreUndo newStore(command.required("store"));
    try {
        return runCommand(command);
    } catch (...) {
        newStore.undo();
        // Passes the original exception on, so that main still tells a usage error from other
        // failures.
        throw;
    }
}

int runCommand(const Command& command) {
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
        // Building the request parses the level and patch options, so a wrong one is refused
        // before the private key is read.
        const auto request = addRequest(command);
        checkKeyOutside(command.required("key"), request.build);
        checkKeyOutside(command.required("key"), request.store);
        addBuild(request, readPrivateKey(command.required("key")));
    } else if (name == "release") {
        checkChannel(command.required("channel"));
        const auto expiry = expiresIn(command);
        if (command.flag("halt") && (command.optional("version") || command.optional("rollout")))
            throw UsageError("release: --halt takes neither --version nor --rollout");
        const auto percent = rolloutPercent(command);
        // The value is dropped here; asking for it now makes a missing --version show up before
        // any key is read.
        if (!command.flag("halt"))
            command.required("version");
        checkKeyOutside(command.required("key"), command.required("store"));
        if (command.flag("halt")) {
            haltRollout(command.required("store"), command.required("channel"),
                        readPrivateKey(command.required("key")), expiry);
        } else {
            releaseBuild(command.required("store"), command.required("channel"),
                         command.required("version"), readPrivateKey(command.required("key")),
                         expiry, percent);
        }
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
        // Read once, so the build and its release are signed with the same key.
        const std::string key = readPrivateKey(command.required("key"));
        // Has to come before addBuild: a wrong percentage would otherwise be refused with the
        // build already added but not released.
        const auto percent = rolloutPercent(command);
        addBuild(request, key);
        releaseBuild(command.required("store"), command.required("channel"),
                     command.required("version"), key, expiry, percent);
    } else if (name == "prune") {
        checkPublicKeyHex(command.required("public-key"));
        // Without --grace the period is 7d, or 604800 seconds, the same as the default in
        // PruneRequest.
        pruneStore({command.required("store"), command.required("public-key"),
                    parseKeep(command.required("keep")),
                    parseGrace(command.optional("grace").value_or("7d"))});
    } else if (name == "status") {
        checkPublicKeyHex(command.required("public-key"));
        return reportStatus(command.required("store"), command.required("public-key"), std::cout)
                   ? 0
                   : 1;
    } else if (name == "delegate") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        const auto signers = parseSigners(command.required("signers"));
        checkKeyOutside(command.required("root-key"), command.required("store"));
        delegateSigningKeys(command.required("store"), readPrivateKey(command.required("root-key")),
                            signers, validFor);
    } else if (name == "revoke") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        const auto signer = parseSigners(command.required("signer"));
        // parseSigners returns a list, but a revocation uses just its first entry; refusing other
        // counts keeps further keys from being dropped silently.
        if (signer.size() != 1)
            throw UsageError("--signer takes one public key");
        checkKeyOutside(command.required("root-key"), command.required("store"));
        revokeSigningKey(command.required("store"), readPrivateKey(command.required("root-key")),
                         signer[0], validFor);
    } else if (name == "rotate-root") {
        const auto validFor = signingKeysValidity(command.optional("expires-in"));
        // Both key paths are checked against the store before either key is read.
        checkKeyOutside(command.required("root-key"), command.required("store"));
        checkKeyOutside(command.required("new-root-key"), command.required("store"));
        rotateRootKey(command.required("store"), readPrivateKey(command.required("root-key")),
                      readPrivateKey(command.required("new-root-key")), validFor);
    } else if (name == "sync") {
        runSync(command);
    } else if (name == "verify") {
        checkPublicKeyHex(command.required("public-key"));
        requireStore(command.required("store"));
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
        // An error that carries its own usage text prints it in full; one without points to --help
        // instead. Both exit with 2.
        if (!error.usage.empty()) {
            std::cerr << "tellur-publish: " << error.what() << "\n\n" << error.usage;
            return 2;
        }
        std::cerr << "tellur-publish: " << error.what() << " (see tellur-publish --help)\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tellur-publish: " << error.what() << "\n";
        return 1;
    }
}
