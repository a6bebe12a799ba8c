#include "release/manifest_layout.h"

#include <utility>

namespace tl::installer {
namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the entries of the top-level "files" array lie: its brackets and the commas between
// its entries.
struct FilesArray {
    std::size_t open = kNowhere;
    std::size_t close = kNowhere;
    std::vector<std::size_t> commas;
};

// The quote that ends the string whose text begins at `begin`: the first one after an even
// run of backslashes, each pair of which is one escaped backslash.
std::size_t closingQuote(std::string_view body, std::size_t begin) {
    for (std::size_t from = begin;;) {
        const std::size_t quote = body.find('"', from);
        if (quote == kNowhere)
            return kNowhere;
        std::size_t slashes = 0;
        while (quote - slashes > begin && body[quote - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return quote;
        from = quote + 1;
    }
}

// One pass over the text that knows strings and brackets, nothing more.
std::optional<FilesArray> findFilesArray(std::string_view body) {
    FilesArray files;
    bool topBegun = false;
    int depth = 0;
    bool inFiles = false;
    std::string_view key;  // the string just read inside the top-level object, if `keyRead`
    bool keyRead = false;
    bool filesValueNext = false;  // after "files": the next token is its value
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (isJsonSpace(c))
            continue;
        if (depth == 0) {
            if (topBegun || c != '{')
                return std::nullopt;  // the top is no object, or text follows it
            topBegun = true;
            depth = 1;
            continue;
        }
        if (filesValueNext) {
            if (c != '[')
                return std::nullopt;
            filesValueNext = false;
            files.open = i;
            inFiles = true;
            ++depth;
            continue;
        }
        if (c == '"') {
            const std::size_t begin = i + 1;
            i = closingQuote(body, begin);
            if (i == kNowhere)
                return std::nullopt;
            if (depth == 1) {
                key = body.substr(begin, i - begin);
                keyRead = true;
            }
            continue;
        }
        const bool afterKey = std::exchange(keyRead, false);
        switch (c) {
            case ':':
                if (depth == 1 && afterKey) {
                    if (key.find('\\') != std::string_view::npos)
                        return std::nullopt;  // it might spell "files"
                    if (key == "files") {
                        if (files.open != kNowhere)
                            return std::nullopt;
                        filesValueNext = true;
                    }
                }
                break;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                if (--depth == 1 && inFiles) {
                    if (c != ']')
                        return std::nullopt;
                    inFiles = false;
                    files.close = i;
                }
                break;
            case ',':
                if (inFiles && depth == 2)
                    files.commas.push_back(i);
                break;
            default:
                break;
        }
    }
    if (files.close == kNowhere)
        return std::nullopt;
    return files;
}

}  // namespace

std::optional<ManifestLayout> findFileEntries(std::string_view body) {
    const auto files = findFilesArray(body);
    if (!files)
        return std::nullopt;
    ManifestLayout layout;
    layout.rest.reserve(body.size() - (files->close - files->open) + 1);
    layout.rest.append(body.substr(0, files->open + 1));
    layout.rest.append(body.substr(files->close));
    layout.entries.reserve(files->commas.size() + 1);
    std::size_t begin = files->open + 1;
    for (const std::size_t comma : files->commas) {
        layout.entries.push_back(body.substr(begin, comma - begin));
        begin = comma + 1;
    }
    layout.entries.push_back(body.substr(begin, files->close - begin));
    return layout;
}

}  // namespace tl::installer
