#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::installer {

// Where the entries of a manifest body's "files" array stand, found without parsing them:
// the body with that array emptied, and the text of each entry.
struct ManifestLayout {
    std::string rest;                       // the body, its "files" array holding nothing
    std::vector<std::string_view> entries;  // into the body, in order
};

// Nothing when the body is not laid out plainly enough to tell with certainty: no object at
// the top, not exactly one "files" key in it, one of its keys written with escapes, "files"
// no array. Beyond where entries begin and end nothing is judged (an empty array has one
// empty entry): the rest and every entry are still to be parsed, and parsing them all is
// parsing the body.
std::optional<ManifestLayout> findFileEntries(std::string_view body);

}  // namespace tl::installer
