#include "release/server_manifest.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "release/lower_hex.h"
#include "release/release_path.h"
#include "release/release_time.h"
#include "release/signed_document.h"
#include "vocabulary/launcher_file_name.h"
#include "vocabulary/text.h"

namespace tl::installer {
namespace {

// "patches": at most a few objects, each naming a distinct base and the patch's exact size.
// "segmentedPatches" the same, each with its "segment" length too: launchers that know only
// "patches" never fetch a patch they could not apply.
void parsePatchList(const nlohmann::json& entry, const char* key, bool segmented,
                    std::vector<ManifestPatch>& patches) {
    const auto found = entry.find(key);
    if (found == entry.end())
        return;
    const nlohmann::json& list = *found;
    if (!list.is_array() || list.size() > kMaxManifestPatches) {
        throw std::runtime_error("Invalid manifest file encoding");
    }
    for (const auto& patch : list) {
        const auto from = patch.is_object() ? patch.find("from") : patch.end();
        const auto packed = patch.is_object() ? patch.find("packedSize") : patch.end();
        if (!patch.is_object() || from == patch.end() || packed == patch.end() ||
            !from->is_string() || !isLowerHex64(from->get_ref<const std::string&>()) ||
            !packed->is_number_unsigned() || packed->get<std::uint64_t>() == 0) {
            throw std::runtime_error("Invalid manifest file encoding");
        }
        std::uint64_t segment = 0;
        if (segmented) {
            const auto length = patch.find("segment");
            if (length == patch.end() || !length->is_number_unsigned() ||
                length->get<std::uint64_t>() == 0) {
                throw std::runtime_error("Invalid manifest file encoding");
            }
            segment = length->get<std::uint64_t>();
        }
        for (const auto& earlier : patches) {
            if (earlier.from == from->get_ref<const std::string&>()) {
                throw std::runtime_error("Invalid manifest file encoding");
            }
        }
        patches.push_back({from->get<std::string>(), packed->get<std::uint64_t>(), segment});
    }
}

std::vector<ManifestPatch> parsePatches(const nlohmann::json& entry) {
    std::vector<ManifestPatch> patches;
    parsePatchList(entry, "patches", false, patches);
    parsePatchList(entry, "segmentedPatches", true, patches);
    return patches;
}

// Reads the entries of the top-level "files" array while the body is parsed and keeps them
// out of the JSON tree, so that a large manifest costs its entries and not several times
// its text. The first failure is kept and reported where the checks reach "files".
class StreamedFiles {
  public:
    bool onEvent(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (depth == 1) {
            if (event == Event::key) {
                // A repeated key replaces the earlier value, as it does in the tree.
                filesKey_ = parsed == "files";
                if (filesKey_)
                    *this = StreamedFiles{.filesKey_ = true};
            } else if (event == Event::array_start) {
                inFiles_ = filesKey_;
            } else if (event == Event::array_end || event == Event::value) {
                inFiles_ = false;
            }
            return true;
        }
        const bool elementDone =
            event == Event::object_end || event == Event::array_end || event == Event::value;
        if (depth != 2 || !inFiles_ || !elementDone)
            return true;
        if (!failure) {
            try {
                ManifestFile file = parseManifestFile(parsed);
                if (seen.add(file.path))
                    throw std::runtime_error("Duplicate manifest path");
                files.push_back(std::move(file));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        return false;
    }

    std::vector<ManifestFile> files;
    std::exception_ptr failure;
    CaseInsensitivePaths seen;
    bool filesKey_ = false;
    bool inFiles_ = false;
};

}  // namespace

bool isRefusedReleaseFile(std::string_view path) {
    const std::string p = asciiLowerCase(std::string(path));
    const std::string_view lower(p);
    const std::size_t slash = lower.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? lower : lower.substr(slash + 1);
    return lower.ends_with(".sys") || lower.starts_with("tools/") ||
           lower.find("/tools/") != std::string_view::npos || name.starts_with("extract-") ||
           name == "extract.exe" || name == "extract.dll" || name.starts_with("cue4parse");
}

ManifestFile parseManifestFile(const nlohmann::json& entry) {
    const nlohmann::json& size = entry.at("size");
    const std::string sha256 = entry.at("sha256").get<std::string>();
    if (!size.is_number_unsigned() || !isLowerHex64(sha256)) {
        throw std::runtime_error("Invalid manifest file metadata");
    }
    std::string path = validateReleasePath(entry.at("path"), /*singleComponent=*/false);
    if (isRefusedReleaseFile(path))
        throw std::runtime_error("Disallowed release file: " + path);

    std::uint64_t packedSize = 0;
    if (entry.contains("encoding")) {
        const nlohmann::json& packed = entry.at("packedSize");
        const nlohmann::json& encoding = entry.at("encoding");
        if (!encoding.is_string() || encoding.get_ref<const std::string&>() != "zstd" ||
            !packed.is_number_unsigned() || packed.get<std::uint64_t>() == 0) {
            throw std::runtime_error("Invalid manifest file encoding");
        }
        packedSize = packed.get<std::uint64_t>();
    }
    std::string bundle = entry.value("bundle", std::string());
    if (!bundle.empty() && (packedSize != 0 || !isLowerHex64(bundle))) {
        throw std::runtime_error("Invalid download bundle");
    }
    auto patches = parsePatches(entry);
    return ManifestFile{std::move(path), size.get<std::uint64_t>(), sha256,
                        packedSize,      std::move(bundle),         std::move(patches)};
}

std::vector<ManifestFile> parseManifestFiles(const nlohmann::json& files) {
    if (!files.is_array())
        throw std::runtime_error("Expected manifest file array");
    std::vector<ManifestFile> result;
    result.reserve(files.size());
    CaseInsensitivePaths seen;
    for (const auto& element : files) {
        ManifestFile file = parseManifestFile(element);
        if (seen.add(file.path))
            throw std::runtime_error("Duplicate manifest path");
        result.push_back(std::move(file));
    }
    return result;
}

ServerManifest parseServerManifest(std::string_view document, std::string_view publicKeyHex) {
    return parseServerManifest(document, std::vector<std::string>{std::string(publicKeyHex)});
}

ServerManifest parseServerManifest(std::string_view document,
                                   const std::vector<std::string>& publicKeysHex) {
    StreamedFiles streamed;
    const nlohmann::json body = parseSignedBody(
        verifiedBody(document, publicKeysHex),
        [&streamed](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            return streamed.onEvent(depth, event, parsed);
        });
    if (body.value("product", std::string()) != "server")
        throw std::runtime_error("Not a server manifest");
    ServerManifest manifest;
    manifest.version = validateReleasePath(body.at("version"), /*singleComponent=*/true);
    manifest.launcher = parseManifestFile(body.at("launcher"));
    if (!body.at("files").is_array())
        throw std::runtime_error("Expected manifest file array");
    if (streamed.failure)
        std::rethrow_exception(streamed.failure);
    manifest.files = std::move(streamed.files);
    manifest.notes = body.value("notes", std::string());
    if (const auto released = body.find("released"); released != body.end()) {
        if (!released->is_number_unsigned())
            throw std::runtime_error("Invalid manifest release counter");
        manifest.released = released->get<std::uint64_t>();
    }
    if (const auto expires = body.find("expires"); expires != body.end()) {
        if (expires->is_string())
            manifest.expires = parseRfc3339Time(expires->get_ref<const std::string&>());
        if (!manifest.expires)
            throw std::runtime_error("Invalid manifest expiry time");
    }
    manifest.rollout = parseRollout(body);
    // Checked last, so that a fault in any file entry is reported first.
    if (manifest.launcher->path != kLauncherFileName)
        throw std::runtime_error("Invalid server launcher path");
    return manifest;
}

}  // namespace tl::installer
