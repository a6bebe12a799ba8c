#include "release/server_manifest.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "release/lower_hex.h"
#include "release/manifest_layout.h"
#include "release/plain_entry.h"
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
void parsePatchList(const std::optional<nlohmann::json>& member, bool segmented,
                    std::vector<ManifestPatch>& patches) {
    if (!member)
        return;
    const nlohmann::json& list = *member;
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

// The members of a file entry that the launcher reads, each as its JSON value; an entry is
// read from these alone, so that a large manifest's entries need no JSON object each.
struct FileEntryMembers {
    std::optional<nlohmann::json> path;
    std::optional<nlohmann::json> size;
    std::optional<nlohmann::json> sha256;
    std::optional<nlohmann::json> encoding;
    std::optional<nlohmann::json> packedSize;
    std::optional<nlohmann::json> bundle;
    std::optional<nlohmann::json> patches;
    std::optional<nlohmann::json> segmentedPatches;

    // Where the value of the member `key` goes; nullptr for a member no launcher reads.
    std::optional<nlohmann::json>* slot(std::string_view key) {
        if (key == "path")
            return &path;
        if (key == "size")
            return &size;
        if (key == "sha256")
            return &sha256;
        if (key == "encoding")
            return &encoding;
        if (key == "packedSize")
            return &packedSize;
        if (key == "bundle")
            return &bundle;
        if (key == "patches")
            return &patches;
        if (key == "segmentedPatches")
            return &segmentedPatches;
        return nullptr;
    }
};

FileEntryMembers membersOf(const nlohmann::json& entry) {
    if (!entry.is_object())
        entry.at("size");  // refused as a lookup in anything else is
    FileEntryMembers members;
    for (const auto& [key, value] : entry.items()) {
        if (auto* slot = members.slot(key))
            *slot = value;
    }
    return members;
}

// As nlohmann::json::at() reports a missing member.
const nlohmann::json& member(const std::optional<nlohmann::json>& value, const char* key) {
    if (!value) {
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found",
                                                   nullptr);
    }
    return *value;
}

std::vector<ManifestPatch> parsePatches(const FileEntryMembers& entry) {
    std::vector<ManifestPatch> patches;
    parsePatchList(entry.patches, false, patches);
    parsePatchList(entry.segmentedPatches, true, patches);
    return patches;
}

ManifestFile readManifestFile(const FileEntryMembers& entry) {
    const nlohmann::json& size = member(entry.size, "size");
    std::string sha256 = member(entry.sha256, "sha256").get<std::string>();
    if (!size.is_number_unsigned() || !isLowerHex64(sha256)) {
        throw std::runtime_error("Invalid manifest file metadata");
    }
    std::string path = validateReleasePath(member(entry.path, "path"), /*singleComponent=*/false);
    if (isRefusedReleaseFile(path))
        throw std::runtime_error("Disallowed release file: " + path);

    std::uint64_t packedSize = 0;
    if (entry.encoding) {
        const nlohmann::json& packed = member(entry.packedSize, "packedSize");
        const nlohmann::json& encoding = *entry.encoding;
        if (!encoding.is_string() || encoding.get_ref<const std::string&>() != "zstd" ||
            !packed.is_number_unsigned() || packed.get<std::uint64_t>() == 0) {
            throw std::runtime_error("Invalid manifest file encoding");
        }
        packedSize = packed.get<std::uint64_t>();
    }
    std::string bundle = entry.bundle ? entry.bundle->get<std::string>() : std::string();
    if (!bundle.empty() && (packedSize != 0 || !isLowerHex64(bundle))) {
        throw std::runtime_error("Invalid download bundle");
    }
    auto patches = parsePatches(entry);
    return ManifestFile{std::move(path), size.get<std::uint64_t>(), std::move(sha256),
                        packedSize,      std::move(bundle),         std::move(patches)};
}

// The members of an entry in plain form, as the parser would give them.
FileEntryMembers membersOf(const PlainEntry& entry) {
    FileEntryMembers members;
    for (std::size_t i = 0; i < entry.count; ++i) {
        const PlainMember& plain = entry.members[i];
        if (auto* slot = members.slot(plain.key)) {
            if (plain.number)
                *slot = nlohmann::json(*plain.number);
            else
                *slot = nlohmann::json(std::string(plain.text));
        }
    }
    return members;
}

// The entries read so far, in manifest order, and the first one refused: one that fails or
// names the file of an earlier one. After a refusal nothing more is taken.
struct ReadEntries {
    std::vector<ManifestFile> files;
    std::exception_ptr failure;
    CaseInsensitivePaths seen;

    template <typename Read>
    void take(Read read) {
        if (failure)
            return;
        try {
            ManifestFile file = read();
            if (seen.add(file.path))
                throw std::runtime_error("Duplicate manifest path");
            files.push_back(std::move(file));
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

// Reads a manifest's body: the entries of the top-level "files" array straight into
// `entries`, each from the members it reads (no JSON object per entry: a large manifest costs
// its entries, and its parse little more than the lexer's), the rest into `body`, in which
// "files" stays an empty array. The first failure of an entry is kept and reported where
// the checks reach "files".
class ManifestReader {
  public:
    using Json = nlohmann::json;

    explicit ManifestReader(Json& body) : dom_(body) {}

    ReadEntries entries;

    bool null() {
        return value([](auto& to) { return to.null(); }, [] { return Json(nullptr); });
    }
    bool boolean(bool v) {
        return value([v](auto& to) { return to.boolean(v); }, [v] { return Json(v); });
    }
    bool number_integer(Json::number_integer_t v) {
        return value([v](auto& to) { return to.number_integer(v); }, [v] { return Json(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return value([v](auto& to) { return to.number_unsigned(v); }, [v] { return Json(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return value([&](auto& to) { return to.number_float(v, text); }, [v] { return Json(v); });
    }
    bool string(Json::string_t& v) {
        return value([&](auto& to) { return to.string(v); }, [&] { return Json(std::move(v)); });
    }
    bool binary(Json::binary_t& v) {
        return value([&](auto& to) { return to.binary(v); }, [&] { return Json(Json::binary(v)); });
    }

    bool start_object(std::size_t length) {
        return open([&](auto& to) { return to.start_object(length); }, Where::object);
    }
    bool start_array(std::size_t length) {
        return open([&](auto& to) { return to.start_array(length); }, Where::array);
    }
    bool end_object() {
        return close([](auto& to) { return to.end_object(); });
    }
    bool end_array() {
        return close([](auto& to) { return to.end_array(); });
    }

    bool key(Json::string_t& name) {
        if (subtree_)
            return subtree_->key(name);
        if (skipped_ > 0)
            return true;
        if (inEntry_) {
            slot_ = members_.slot(name);
            return true;
        }
        if (depth_ == 1) {
            // A repeated key replaces the earlier value, as it does in the tree.
            filesKey_ = name == "files";
            if (filesKey_) {
                entries = ReadEntries();
            }
        }
        return dom_.key(name);
    }

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

  private:
    enum class Where { object, array };

    // Directly inside the top-level "files" array: the next value is an entry.
    bool atEntry() const { return inFiles_ && depth_ == 2 && !inEntry_; }

    template <typename ToDom, typename Make>
    bool value(ToDom toDom, Make make) {
        if (subtree_) {
            toDom(*subtree_);
            return true;
        }
        if (skipped_ > 0)
            return true;
        if (inEntry_) {
            if (slot_ != nullptr)
                *slot_ = make();
            return true;
        }
        if (atEntry()) {
            entries.take([&] { return parseManifestFile(make()); });
            return true;
        }
        return toDom(dom_);
    }

    template <typename ToDom>
    bool open(ToDom toDom, Where where) {
        if (subtree_) {
            ++subtreeDepth_;
            return toDom(*subtree_);
        }
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (inEntry_) {
            if (slot_ == nullptr) {
                skipped_ = 1;
                return true;
            }
            beginSubtree(*slot_);
            return toDom(*subtree_);
        }
        if (atEntry()) {
            if (where == Where::object) {
                inEntry_ = true;
                members_ = FileEntryMembers();
                slot_ = nullptr;
                return true;
            }
            // Not an object: kept whole, to be refused as the tree's entry would be.
            beginSubtree(entry_);
            return toDom(*subtree_);
        }
        if (depth_ == 1 && where == Where::array)
            inFiles_ = filesKey_;
        ++depth_;
        return toDom(dom_);
    }

    template <typename ToDom>
    bool close(ToDom toDom) {
        if (subtree_) {
            toDom(*subtree_);
            if (--subtreeDepth_ == 0) {
                subtree_.reset();
                if (entry_) {
                    Json entry = std::move(*entry_);
                    entry_.reset();
                    entries.take([&] { return parseManifestFile(entry); });
                }
            }
            return true;
        }
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        if (inEntry_) {
            inEntry_ = false;
            entries.take([&] { return readManifestFile(members_); });
            return true;
        }
        --depth_;
        if (depth_ == 1)
            inFiles_ = false;
        return toDom(dom_);
    }

    void beginSubtree(std::optional<Json>& into) {
        into.emplace();
        subtree_.emplace(*into);
        subtreeDepth_ = 1;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;  // containers open in `dom_`
    bool filesKey_ = false;
    bool inFiles_ = false;
    // An object entry: its members, and where the current member's value goes.
    bool inEntry_ = false;
    FileEntryMembers members_;
    std::optional<Json>* slot_ = nullptr;
    int skipped_ = 0;  // containers open in the value of a member no launcher reads
    // A container value being built whole: a member's, or an entry that is not an object.
    std::optional<nlohmann::detail::json_sax_dom_parser<Json>> subtree_;
    int subtreeDepth_ = 0;
    std::optional<Json> entry_;
};

// Reads a body whose entries could be told apart without parsing: the rest as a tree, each
// entry in plain form by itself and every other one by the parser, as the streamed reading
// would. Nothing when the layout is not plain or a piece fails to parse: the body is then
// read in one pass, which reports the fault where it stands in the body.
std::optional<ReadEntries> readByLayout(std::string_view text, nlohmann::json& body) {
    const std::optional<ManifestLayout> layout = findFileEntries(text);
    if (!layout)
        return std::nullopt;
    nlohmann::json rest;
    try {
        rest = parseSignedBody(layout->rest);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }

    ReadEntries read;
    read.files.reserve(layout->entries.size());
    read.seen.reserve(layout->entries.size());
    for (const std::string_view entry : layout->entries) {
        // Every entry is parsed, also after a refused one: a body that is no JSON fails as
        // such, before any entry is judged.
        const std::optional<PlainEntry> plain = readPlainEntry(entry);
        std::optional<nlohmann::json> tree;
        if (!plain) {
            try {
                tree = parseSignedBody(entry);
            } catch (const nlohmann::json::exception&) {
                return std::nullopt;
            }
        }
        read.take(
            [&] { return plain ? readManifestFile(membersOf(*plain)) : parseManifestFile(*tree); });
    }
    body = std::move(rest);
    return read;
}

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
    return readManifestFile(membersOf(entry));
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
    nlohmann::json body;
    const std::string_view text = verifiedBody(document, publicKeysHex);
    std::optional<ReadEntries> read = readByLayout(text, body);
    if (!read) {
        ManifestReader streamed(body);
        parseSignedBody(text, streamed);
        read = std::move(streamed.entries);
    }
    if (body.value("product", std::string()) != "server")
        throw std::runtime_error("Not a server manifest");
    ServerManifest manifest;
    manifest.version = validateReleasePath(body.at("version"), /*singleComponent=*/true);
    manifest.launcher = parseManifestFile(body.at("launcher"));
    if (!body.at("files").is_array())
        throw std::runtime_error("Expected manifest file array");
    if (read->failure)
        std::rethrow_exception(read->failure);
    manifest.files = std::move(read->files);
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
