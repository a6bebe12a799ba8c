/*
 * Turns the arguments of tellur-publish into a Command and supplies the help texts. One table
 * holds each command's options and usage; the parser, the search for missing options and helpText
 * all read it, so they cannot disagree about a command. Parsing settles the command name first,
 * then checks the options from left to right, and last looks for required ones that were not
 * given. Mistakes are thrown as UsageError. Values stay plain strings here: whether a number,
 * duration or size makes sense is not checked.
 */
#include "commands/command_line.h"

#include <algorithm>
#include <set>

namespace tl::installer::publish {
namespace {

// Option names are held without their leading dashes, as the parser looks them up. An option in
// none of the three lists is refused. The help text must begin with its usage lines followed by a
// blank line, because the error for missing options shows just that first part.
struct CommandDefinition {
    std::string name;
    std::vector<std::string> required;
    std::vector<std::string> optional;
    std::string help;
    // Last and with a default, so that an entry without flags can end after its help text.
    std::vector<std::string> flags = {};  // options without a value
};

// The table is built on the first call and lives until the program ends, so pointers into it stay
// valid. A new command needs an entry here and also a line in the general text of helpText, which
// is written by hand.
const std::vector<CommandDefinition>& commands() {
    // Each entry gives the name, the required options, the optional ones, the help and then the
    // flags. The version of release is listed as optional because --halt goes without it, so the
    // parser does not insist on it. publish repeats the options of add and release, apart from
    // halt; an option added to either is accepted by publish only when entered there too. Defaults
    // quoted in the help are plain text: 19, 3 and 6G for add repeat the values in AddRequest and
    // have to change with them.
    static const std::vector<CommandDefinition> definitions = {
        {"keygen",
         {"key"},
         {},
         "Usage: tellur-publish keygen --key FILE\n"
         "\n"
         "Makes a new Ed25519 signing key pair. The private key is written to FILE as PKCS#8 PEM,\n"
         "readable by its owner only; an existing FILE is never replaced. Prints the public key,\n"
         "64 hexadecimal characters: build the launcher with -DTELLUR_RELEASE_PUBLIC_KEY=<it>.\n"
         "Keep FILE out of the store and out of any repository.\n"},
        {"pubkey",
         {"key"},
         {},
         "Usage: tellur-publish pubkey --key FILE\n"
         "\n"
         "Prints the public half of the private key in FILE as 64 hexadecimal characters.\n"
         "FILE must not be accessible by group or others (chmod 600 FILE).\n"},
        {"add",
         {"key", "store", "version", "from"},
         {"notes", "level", "patch-from-versions", "patch-level", "patch-memory"},
         "Usage: tellur-publish add --key FILE --store DIR --version V --from BUILD [--notes "
         "TEXT]\n"
         "                          [--level N] [--patch-from-versions N] [--patch-level N]\n"
         "                          [--patch-memory SIZE]\n"
         "\n"
         "Adds the build folder BUILD to the store DIR as version V, signed with the key in FILE.\n"
         "BUILD/TellurServer.exe is the build's launcher; every other file becomes part of the\n"
         "build under its path relative to BUILD. Each file is stored as blobs/<sha256>, and also\n"
         "as blobs/<sha256>.zst when Zstandard (level N, default 19) saves at least 5% and 1 KiB.\n"
         "A changed file, whose path the build on the live or dev channel (or one of the N builds\n"
         "added last, with --patch-from-versions) holds with other content, also gets a patch\n"
         "from that content, blobs/<sha256>.from-<base sha256>.zst, when it is at least 5% and\n"
         "1 KiB smaller than the file's .zst (or raw) blob; launchers that hold the base download\n"
         "the patch instead. Patches use long-distance matching at level N (--patch-level,\n"
         "default 3) and are made side by side within SIZE of memory (--patch-memory, such as\n"
         "512M or 8G; default 6G); a file whose patch alone would need more gets none, with a\n"
         "line saying so. Blobs already in the store are kept. The signed manifest goes to\n"
         "builds/V/server.json. A build that a launcher would refuse, or that lacks node.exe or\n"
         "services/hosting/main.mjs, is refused before anything is written. The build is not on\n"
         "any channel until it is released. Without a store in DIR, add makes one and says so\n"
         "(\"created a new store in DIR\"); a failed add leaves nothing of it behind. Adding a\n"
         "version again needs the same build and notes; otherwise it says what differs.\n"},
        {"release",
         {"key", "store", "channel"},
         {"version", "expires-in", "rollout"},
         "Usage: tellur-publish release --key FILE --store DIR --channel live|dev --version V\n"
         "                              [--rollout PERCENT] [--expires-in DURATION]\n"
         "       tellur-publish release --key FILE --store DIR --channel live|dev --halt\n"
         "\n"
         "Publishes the added build V on a channel: first <channel>/server.json, then\n"
         "channels.json with that channel set and the other channel kept. Each file is replaced\n"
         "atomically. Promoting a dev build to live is a release of the same version on live.\n"
         "\n"
         "<channel>/server.json is the build's manifest signed afresh with \"released\", a "
         "counter\n"
         "that grows with every release on either channel, so that launchers refuse an older\n"
         "manifest served again. With --expires-in (a whole number and s, m, h or d, such as 30d;\n"
         "or never) it also carries \"expires\": launchers refuse it after that time. The store\n"
         "keeps the duration (store.json), so later releases and refreshes use it too; run\n"
         "tellur-publish refresh well within it.\n"
         "\n"
         "With --rollout PERCENT (1 to 99) V reaches that share of the channel's install roots\n"
         "first: each root draws its place from an identity of its own, and install roots without\n"
         "a build take V at once. The channel keeps its fully released build for every other root\n"
         "(and for launchers that know no rollouts); channels.json does not change. Release V\n"
         "again with a larger PERCENT to widen it, or without --rollout (or with 100) to release\n"
         "it fully. --halt stops the channel's rollout where it is: roots that took V keep it,\n"
         "no further root takes it; a later --rollout resumes it.\n",
         {"halt"}},
        {"refresh",
         {"key", "store", "channel"},
         {"expires-in"},
         "Usage: tellur-publish refresh --key FILE --store DIR --channel live|dev\n"
         "                              [--expires-in DURATION]\n"
         "\n"
         "Signs the channel's current <channel>/server.json afresh with a new release counter and\n"
         "a new expiry, without changing the build or channels.json. Run it from a timer well\n"
         "within the store's --expires-in, so that launchers never find the manifest expired.\n"},
        {"publish",
         {"key", "store", "version", "from", "channel"},
         {"notes", "level", "patch-from-versions", "patch-level", "patch-memory", "expires-in",
          "rollout"},
         "Usage: tellur-publish publish --key FILE --store DIR --version V --from BUILD\n"
         "                              --channel live|dev [--notes TEXT] [--level N]\n"
         "                              [--patch-from-versions N] [--patch-level N]\n"
         "                              [--patch-memory SIZE] [--expires-in DURATION]\n"
         "                              [--rollout PERCENT]\n"
         "\n"
         "add, then release, in one step. Like add, it makes the store when DIR holds none.\n"},
        {"prune",
         {"store", "public-key", "keep"},
         {"grace"},
         "Usage: tellur-publish prune --store DIR --public-key HEX --keep N [--grace DURATION]\n"
         "\n"
         "Removes the builds that no channel names, beyond the N newest added, and then the blobs\n"
         "and patches that no remaining manifest names. A build goes only once no channel has\n"
         "named it for DURATION (0, or a whole number and s, m, h or d; default 7d), so that no\n"
         "launcher still fetching it and no cache still pointing at it finds it gone; a file in\n"
         "blobs/ that no manifest ever named goes once it is that old. Manifests go first, then\n"
         "what they no longer name. Refuses a store whose manifests do not verify with HEX.\n"},
        {"status",
         {"store", "public-key"},
         {},
         "Usage: tellur-publish status --store DIR --public-key HEX\n"
         "\n"
         "Shows what the store serves: for each channel the version, its release counter, when it\n"
         "was released and when it expires; and how many builds, blobs and patches the store\n"
         "holds in how many bytes. Checks the store as verify does and lists its problems; exits\n"
         "with 1 when there are any.\n"},
        {"verify",
         {"store", "public-key"},
         {},
         "Usage: tellur-publish verify --store DIR --public-key HEX\n"
         "\n"
         "Checks the store as a launcher trusting HEX would: both documents of every channel\n"
         "verify and agree, no channel's manifest has expired, every build's manifest verifies,\n"
         "every blob they name exists with the right size and SHA-256, every .zst blob\n"
         "decompresses to its blob, and every patch applied to its base gives its blob. Exits\n"
         "with 1 when anything is wrong.\n"},
        {"delegate",
         {"root-key", "store", "signers"},
         {"expires-in"},
         "Usage: tellur-publish delegate --root-key FILE --store DIR --signers HEX[,HEX...]\n"
         "                               [--expires-in DURATION]\n"
         "\n"
         "Writes the next version of keys.json (and keys/<version>.json), signed with the root\n"
         "key in FILE, the key launchers are built with: from then on launchers accept\n"
         "channels.json and server.json signed by any of the signing keys HEX (public keys,\n"
         "from tellur-publish pubkey), and refuse the rest. release, refresh and publish then\n"
         "sign with one of them (--key), so the root key can stay offline. keys.json expires\n"
         "after DURATION (default 365d); delegate again well within it. Launchers built before\n"
         "signing keys trust the root key alone: while they are in use, name the root key\n"
         "among the signers and release with it.\n"},
        {"revoke",
         {"root-key", "store", "signer"},
         {"expires-in"},
         "Usage: tellur-publish revoke --root-key FILE --store DIR --signer HEX\n"
         "                             [--expires-in DURATION]\n"
         "\n"
         "Writes the next version of keys.json without the signing key HEX: a launcher that has\n"
         "seen it refuses whatever HEX signs, also when an older keys.json is served again.\n"
         "Refused while channels.json or a channel's server.json is still signed by HEX:\n"
         "release the channels again with another signing key first.\n"},
        {"rotate-root",
         {"root-key", "new-root-key", "store"},
         {"expires-in"},
         "Usage: tellur-publish rotate-root --root-key FILE --new-root-key FILE --store DIR\n"
         "                                  [--expires-in DURATION]\n"
         "\n"
         "Writes the next version of keys.json, naming the same signing keys, that hands trust\n"
         "to the new root key; it is signed by both roots. Launchers keep the new root and trust\n"
         "it from then on; one that missed this version follows keys/<version>.json. Later\n"
         "delegate and revoke take the new root key.\n"},
        {"sync",
         {"store", "to"},
         {"endpoint", "region", "grace", "multipart-threshold"},
         "Usage: tellur-publish sync --store DIR --to s3://BUCKET[/PREFIX] [--endpoint URL]\n"
         "                           [--region REGION] [--grace DURATION]\n"
         "                           [--multipart-threshold SIZE]\n"
         "\n"
         "Makes the bucket serve what the store DIR serves, below PREFIX, through the S3 API\n"
         "(path-style, AWS Signature Version 4). Uploads what the bucket lacks or holds\n"
         "differently, in an order that never lets a launcher find a document naming a missing\n"
         "object: blobs and patches, keys/<n>.json, keys.json, each channel's server.json, and\n"
         "channels.json last. A second sync of the same store uploads nothing. builds/,\n"
         "store.json and the store's other own files stay local. Objects that left the store\n"
         "(prune) are deleted last, once DURATION (default 7d; 0 deletes at once) has passed\n"
         "since a sync first found them gone; the store's sync-state.json keeps those dates.\n"
         "Files above SIZE (default 64MiB; at least 5MiB) go up in parts. Blobs and keys/\n"
         "are sent with Cache-Control \"public, max-age=31536000, immutable\", the documents\n"
         "with \"no-cache\".\n"
         "\n"
         "Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and\n"
         "AWS_SESSION_TOKEN), never from the command line, and are never printed. The region\n"
         "is --region, AWS_REGION, AWS_DEFAULT_REGION or us-east-1; the endpoint --endpoint,\n"
         "AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL or AWS's own for the region.\n"},
    };
    return definitions;
}

// Matches the whole name, case included; abbreviations are not found. The result points into the
// static table and needs no release. A null result means an unknown command, which the parser
// reports as an error and helpText answers with the general text.
const CommandDefinition* findCommand(const std::string& name) {
    for (const auto& definition : commands()) {
        if (definition.name == name)
            return &definition;
    }
    return nullptr;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Also serves options that the table calls optional but that a certain use of the command needs.
// An option given with an empty value, as in --key=, counts as given and yields the empty string.
// The reference points into this Command, so it must not be used after the Command is gone.
const std::string& Command::required(const std::string& option) const {
    const auto found = options.find(option);
    if (found == options.end())
        throw UsageError(name + ": --" + option + " is required");
    return found->second;
}

// The parser stores a flag under its name with an empty value, so being present is all it can
// tell. The name is not checked against the table: a misspelt one simply reads as not given.
bool Command::flag(const std::string& option) const {
    return options.contains(option);
}

// Keeps two cases apart: no value means that the option was not given, an empty string that it was
// given as in --notes=. The result is a copy and may outlive the Command.
std::optional<std::string> Command::optional(const std::string& option) const {
    const auto found = options.find(option);
    if (found == options.end())
        return std::nullopt;
    return found->second;
}

// Returns either a request for help or a command whose options are all known, given once and
// complete as far as the table demands. Code that uses the result has to look at help first, since
// the options may be incomplete when it is set.
Command parseCommandLine(const std::vector<std::string>& arguments) {
    Command command;
    if (arguments.empty())
        throw UsageError("no command given");
    // These three words count as a request for help only in first place. With a second word, as in
    // "help add", the name must be a known command; words after that are ignored. Without one the
    // name stays unset, and helpText gives the general text for it.
    if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
        command.help = true;
        if (arguments.size() > 1) {
            if (findCommand(arguments[1]) == nullptr)
                throw UsageError("unknown command '" + arguments[1] + "'");
            command.name = arguments[1];
        }
        return command;
    }
    const CommandDefinition* definition = findCommand(arguments[0]);
    if (definition == nullptr)
        throw UsageError("unknown command '" + arguments[0] + "'");
    command.name = definition->name;
    // Moves on by one argument for a flag or --name=value, and by two when the value stands on its
    // own.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Ends the parse at once, before the search for missing options, so "add --help" works
        // without a key or a store. Mistakes after it go unnoticed, while those before it have
        // already thrown. A --help that stands where an option expects its value is taken as that
        // value and does not get here.
        if (argument == "--help" || argument == "-h") {
            command.help = true;
            return command;
        }
        // Searching backwards from position 0 can only match at the start, so this is a plain
        // prefix test. A size of 2 is a bare "--", which is refused like any other stray word, as
        // are short options such as -k.
        if (argument.rfind("--", 0) != 0 || argument.size() == 2) {
            throw UsageError(command.name + ": unexpected argument '" + argument + "'");
        }
        std::string option = argument.substr(2);
        // Stays unset unless the argument has an equals sign, so that an empty value after the
        // sign differs from no value at all.
        std::optional<std::string> value;
        // Splits at the first equals sign only: --notes=a=b gives the option notes and the value
        // a=b. The value is copied out before the resize, which cuts it off.
        if (const auto equals = option.find('='); equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        // Flags are dealt with before the code that fetches a value; otherwise --halt would
        // swallow the argument after it.
        if (contains(definition->flags, option)) {
            if (value)
                throw UsageError(command.name + ": --" + option + " takes no value");
            // emplace does not replace an existing entry and reports false instead, which is how a
            // repeated option is noticed.
            if (!command.options.emplace(option, "").second)
                throw UsageError(command.name + ": --" + option + " given twice");
            continue;
        }
        // Comes before the value is fetched, so that an unknown option at the very end is reported
        // as unknown and not as lacking a value.
        if (!contains(definition->required, option) && !contains(definition->optional, option)) {
            throw UsageError(command.name + ": unknown option --" + option);
        }
        if (!value) {
            // The last argument has nothing after it to serve as a value; this check keeps the
            // index below within the arguments.
            if (i + 1 == arguments.size())
                throw UsageError(command.name + ": --" + option + " needs a value");
            // The next argument is taken as it is, even when it starts with dashes, so notes may
            // begin with one. Moving i forward here keeps the loop from reading the value as an
            // option.
            value = arguments[++i];
        }
        // Both spellings fill the same map, so --key=a followed by --key b is refused as well.
        if (!command.options.emplace(option, *value).second) {
            throw UsageError(command.name + ": --" + option + " given twice");
        }
    }
    // Every missing option at once, with the command's usage.
    std::vector<std::string> missing;
    // Goes through the table and not the arguments, so the missing options are named in the order
    // of the usage text.
    for (const auto& option : definition->required) {
        if (command.options.find(option) == command.options.end())
            missing.push_back("--" + option);
    }
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Puts "and" before the last name and commas before the others. An add with only
            // --version given reports "add: --key, --store and --from are required"; with two
            // missing there is no comma.
            if (i > 0)
                list += i + 1 == missing.size() ? " and " : ", ";
            list += missing[i];
        }
        // The first blank line ends the usage part, and the + 1 keeps the line end before it. In a
        // text without a blank line, find returns npos, the + 1 wraps to 0 and the usage comes out
        // empty.
        const std::string help = definition->help;
        throw UsageError(
            command.name + ": " + list + (missing.size() == 1 ? " is" : " are") + " required",
            help.substr(0, help.find("\n\n") + 1));
    }
    return command;
}

// Does not throw: a name that is not in the table, the empty one included, gives the general text.
// The list of commands in that text is not built from the table, so a command added, renamed or
// removed there has to be changed here by hand.
std::string helpText(const std::string& command) {
    if (const CommandDefinition* definition = findCommand(command))
        return definition->help;
    return "Usage: tellur-publish COMMAND [OPTIONS]\n"
           "\n"
           "Signs builds of the Tellur Server and publishes them into a release store, a folder\n"
           "of static files that any web server can serve.\n"
           "\n"
           "Commands:\n"
           "  keygen   make a new signing key pair\n"
           "  pubkey   print the public key of a private key\n"
           "  add      add a build folder to the store as a version\n"
           "  release  put an added version on the live or dev channel\n"
           "  refresh  sign a channel's manifest afresh (new counter and expiry)\n"
           "  publish  add and release in one step\n"
           "  prune    remove old builds and the blobs only they need\n"
           "  status   show what each channel serves and what the store holds\n"
           "  verify   check a store as a launcher would\n"
           "  delegate name the signing keys (root key, keys.json)\n"
           "  revoke   take a signing key back (root key, keys.json)\n"
           "  rotate-root  hand trust to a new root key (both root keys, keys.json)\n"
           "  sync     upload the store to S3-compatible object storage\n"
           "\n"
           "Only add, publish and delegate make a new store; the others need one in --store.\n"
           "tellur-publish COMMAND --help describes a command.\n"
           "Exit codes: 0 done, 1 failed, 2 wrong command line.\n";
}

}  // namespace tl::installer::publish
