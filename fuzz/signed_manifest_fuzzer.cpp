// verifySignedDocument followed by parseServerManifest, on raw envelopes and on bodies signed
// with the test key (see envelopeFor).

#include <typeinfo>
#include <unordered_set>

#include "fuzz_support.h"
#include "release/lower_hex.h"
#include "release/release_path.h"
#include "release/server_manifest.h"
#include "release/signed_document.h"
#include "vocabulary/text.h"

namespace tl::installer::fuzzing {
namespace {

// The last entry stands apart as a prefix because the message goes on with text that varies.
const Expected kManifestFailures{
    {"Missing manifest signature", "Malformed signature or public key",
     "Manifest signature rejected", "Invalid manifest path", "Invalid manifest path component",
     "Reserved manifest path component", "Not a server manifest", "Invalid manifest file metadata",
     "Invalid manifest file encoding", "Invalid download bundle", "Expected manifest file array",
     "Duplicate manifest path", "Invalid server launcher path", "Invalid manifest release counter",
     "Invalid manifest expiry time"},
    {"Disallowed release file: "}};

// Every promise a parsed manifest makes to the install engine.
void checkFile(const ManifestFile& file) {
    require(validateReleasePath(nlohmann::json(file.path), false) == file.path,
            "file path breaks the path rules");
    require(!isRefusedReleaseFile(file.path), "a refused file was accepted");
    require(isLowerHex64(file.sha256), "digest is not 64 lower-case hex characters");
    require(file.bundle.empty() || isLowerHex64(file.bundle),
            "bundle is not 64 lower-case hex characters");
    // An entry with a packed size of its own cannot also name a bundle, so an installer never has
    // two sources to choose between.
    require(file.bundle.empty() || file.packedSize == 0, "bundle on a compressed entry");
    require(file.patches.size() <= kMaxManifestPatches, "too many patches");
    // An empty patch list passes; each patch present needs a well-formed base digest and a size
    // other than 0.
    for (const auto& patch : file.patches) {
        require(isLowerHex64(patch.from) && patch.packedSize != 0,
                "patch base or size out of shape");
    }
}

void checkManifest(const ServerManifest& manifest) {
    require(validateReleasePath(nlohmann::json(manifest.version), true) == manifest.version,
            "version breaks the path rules");
    // The && keeps launcher from being dereferenced when it is absent, and the later
    // *manifest.launcher relies on this check having aborted otherwise.
    require(manifest.launcher.has_value() && manifest.launcher->path == "TellurServer.exe",
            "launcher missing or not TellurServer.exe");
    checkFile(*manifest.launcher);
    std::unordered_set<std::string> seen;
    for (const auto& file : manifest.files) {
        checkFile(file);
        // Windows file names ignore case, so Data.bin and data.bin would overwrite each other. The
        // launcher is not entered in the set, so this check says nothing about a file entry that
        // repeats its path.
        require(seen.insert(asciiLowerCase(file.path)).second, "two paths equal in lower case");
    }
}

// The manifest read from the whole JSON tree, the way the checks are written down: the
// streamed reading of the file entries must come to the same result and the same failure.
ServerManifest parseFromTree(const std::string& document) {
    // The order of the steps is part of the comparison. A document with two faults, say a bad
    // version and a bad launcher, must fail on the same one in both readings, so moving a step
    // here changes which message is expected.
    const nlohmann::json body = verifySignedDocument(document, kTestPublicKey);
    if (body.value("product", std::string()) != "server")
        throw std::runtime_error("Not a server manifest");
    ServerManifest manifest;
    manifest.version = validateReleasePath(body.at("version"), true);
    manifest.launcher = parseManifestFile(body.at("launcher"));
    manifest.files = parseManifestFiles(body.at("files"));
    // Missing notes give an empty string, but notes of another JSON type throw a type_error.
    manifest.notes = body.value("notes", std::string());
    return manifest;
}

// Turns a parse into a comparable text: empty for success, otherwise the exception's type and
// message, so equal messages from different types still count as a difference. On failure, result
// keeps the value it had before.
template <typename Parse>
std::string outcomeOf(Parse parse, ServerManifest& result) {
    try {
        result = parse();
        return "";
    } catch (const std::exception& error) {
        return std::string(typeid(error).name()) + ": " + error.what();
    }
}

// Of the patches only the number is compared here; checkFile looks at the shape of each one.
bool sameFiles(const ManifestFile& a, const ManifestFile& b) {
    return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 &&
           a.packedSize == b.packedSize && a.bundle == b.bundle &&
           a.patches.size() == b.patches.size();
}

// Runs both readings on the same document and aborts when they differ in outcome or, after
// success, in the compared content.
void compareWithTree(const std::string& document) {
    ServerManifest streamed, tree;
    const std::string streamedOutcome =
        outcomeOf([&] { return parseServerManifest(document, kTestPublicKey); }, streamed);
    const std::string treeOutcome = outcomeOf([&] { return parseFromTree(document); }, tree);
    // The tree reading checks the launcher path and the stamps after these; a failure there
    // is the streamed reading's own.
    if (!treeOutcome.empty() || streamedOutcome.empty() ||
        (streamedOutcome.find("Invalid server launcher path") == std::string::npos &&
         streamedOutcome.find("Invalid manifest release counter") == std::string::npos &&
         streamedOutcome.find("Invalid manifest expiry time") == std::string::npos)) {
        // The comparison is skipped only when the tree reading succeeded and the streamed one
        // failed with one of the three texts above, for which parseFromTree has no check. If the
        // tree fails with "Duplicate manifest path", the streamed reading must fail with exactly
        // that, type included.
        require(streamedOutcome == treeOutcome, "streamed and tree readings disagree");
    }
    if (streamedOutcome.empty() && treeOutcome.empty()) {
        // The equal file counts are needed before the loop, which indexes both lists by the tree's
        // size.
        require(streamed.version == tree.version && streamed.notes == tree.notes &&
                    streamed.files.size() == tree.files.size(),
                "streamed and tree readings give other manifests");
        for (std::size_t i = 0; i < tree.files.size(); ++i)
            require(sameFiles(streamed.files[i], tree.files[i]), "a file entry differs");
    }
}

}  // namespace
}  // namespace tl::installer::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tl::installer;
    using namespace tl::installer::fuzzing;
    const std::string document = envelopeFor(data, size);
    // This step accepts any failure the two readings share. Whether that failure is an allowed one
    // is decided by expectOnly, which parses the document again.
    compareWithTree(document);
    expectOnly(kManifestFailures,
               [&] { checkManifest(parseServerManifest(document, kTestPublicKey)); });
    return 0;
}
