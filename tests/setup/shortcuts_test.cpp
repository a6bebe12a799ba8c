/*
 * Creates the launcher's shortcuts for a user whose home lies in the temporary folder, then reads
 * back the entry files in the desktop folder and in the applications menu. The fixture points the
 * environment at that home first, and each test then prepares the folders as it needs them before
 * calling createShortcuts. Shortcuts are optional to their caller: a folder or path that cannot be
 * used costs an entry but raises no exception, whereas writeDesktopEntry does throw. The last
 * group checks the entry text alone, without touching the disk.
 */
#include "setup/shortcuts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop_entry.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "Tellur Server.desktop";

// Both values are inserted as they are, so the caller passes them already quoted and escaped.
std::string expectedEntry(const std::string& exec, const std::string& path) {
    return "[Desktop Entry]\nType=Application\nName=Tellur Server\nExec=" + exec +
           "\nPath=" + path + "\nTerminal=true\n";
}

// Does not follow links, so a link left in place of an entry is not judged by the mode of its
// target.
fs::perms modeOf(const fs::path& file) {
    return fs::symlink_status(file).permissions() & fs::perms::mask;
}

// Narrows the creation mask for one test, as a careful user's session does.
class ScopedUmask {
  public:
    // umask returns the mask it replaces, which is the only way to learn the old value here. The
    // mask belongs to the whole process, so it has to be put back for later tests.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

// A user whose home, configuration and data folders live in the temporary folder.
class Shortcuts : public TempDirTest {
  protected:
    // The desktop folder is left out on purpose, since its absence is one of the cases. The
    // launcher is only a path; no file is created there.
    void SetUp() override {
        environment_.set("HOME", home().string());
        environment_.set("XDG_CONFIG_HOME", (home() / ".config").string());
        environment_.set("XDG_DATA_HOME", (home() / ".local" / "share").string());
        fs::create_directories(home());
        launcher_ = dir() / "Tellur Server" / "TellurServer.exe";
    }

    fs::path home() const { return dir() / "home"; }
    fs::path desktopEntry() const { return home() / "Desktop" / kEntryName; }
    // Has to match the data folder set in SetUp.
    fs::path menuEntry() const { return home() / ".local" / "share" / "applications" / kEntryName; }
    // Exec is quoted and Path is bare. This holds only while the temporary path contains no
    // character that needs an escape; the space in the folder name needs none.
    std::string expected() const {
        return expectedEntry("\"" + launcher_.string() + "\"", launcher_.parent_path().string());
    }

    ScopedEnvironment environment_;
    fs::path launcher_;
};

TEST_F(Shortcuts, WritesBothEntriesWithExactContentAndMode) {
    fs::create_directories(home() / "Desktop");
    // Under this mask a file created with 0755 ends up as 0700, so the mode expected below is
    // reached only if it is set explicitly after creation. The desktop folder is made earlier,
    // with the normal mask.
    ScopedUmask strict(077);
    createShortcuts(launcher_);
    for (const auto& entry : {desktopEntry(), menuEntry()}) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
        EXPECT_EQ(readFile(entry), expected());
        EXPECT_EQ(modeOf(entry), fs::perms(0755));
        // The += operator appends to the file name without a separator, giving "Tellur
        // Server.desktop.tmp". No such leftover may stay beside the entry.
        EXPECT_FALSE(fs::exists(fs::path(entry) += ".tmp"));
    }
}

struct FolderLayout {
    const char* name;
    bool desktopExists;
    const char* userDirs;     // content of user-dirs.dirs, nullptr: none
    const char* desktopPath;  // where the desktop entry belongs, below HOME; nullptr: nowhere
};

void PrintTo(const FolderLayout& c, std::ostream* out) {
    *out << c.name;
}

// Shortcuts already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class ShortcutFolders : public Shortcuts, public ::testing::WithParamInterface<FolderLayout> {};

TEST_P(ShortcutFolders, WritesAnEntryInEveryFolderThatIsThere) {
    const auto& layout = GetParam();
    if (layout.desktopExists)
        fs::create_directories(home() / "Desktop");
    if (layout.userDirs != nullptr) {
        fs::create_directories(home() / "Schreibtisch");
        // Nothing has created .config at this point, so this relies on writeFile making missing
        // parent folders.
        writeFile(home() / ".config" / "user-dirs.dirs", layout.userDirs);
    }
    createShortcuts(launcher_);

    EXPECT_EQ(readFile(menuEntry()), expected())
        << "the applications folder is created when missing";
    if (layout.desktopPath != nullptr) {
        EXPECT_EQ(readFile(home() / layout.desktopPath / kEntryName), expected());
    }
    // In the user-dirs case the plain Desktop folder exists too and must stay empty, because the
    // configured folder takes its place and is not an addition to it.
    if (layout.desktopPath == nullptr || std::string(layout.desktopPath) != "Desktop") {
        EXPECT_FALSE(fs::exists(desktopEntry()));
    }
    EXPECT_FALSE(fs::exists(home() / kEntryName)) << "never written into HOME itself";
}

// In the last layout the comment line is skipped and $HOME is expanded, so the entry belongs in
// Schreibtisch below the temporary home.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ShortcutFolders,
    ::testing::Values(
        FolderLayout{"DesktopPresent", true, nullptr, "Desktop"},
        FolderLayout{"NoDesktopFolder", false, nullptr, nullptr},
        FolderLayout{"DesktopNamedByUserDirs", true,
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
                     "Schreibtisch"}));

TEST_F(Shortcuts, ReplacesAnExistingEntry) {
    fs::create_directories(home() / "Desktop");
    fs::create_directories(menuEntry().parent_path());
    writeFile(desktopEntry(),
              "[Desktop Entry]\nExec=/old/launcher\nSome=much longer content than the new entry\n");
    // The new entry must end up as 0755, so the mode of the file it replaces may not carry over.
    fs::permissions(desktopEntry(), fs::perms(0600));
    // An entry that is a link is replaced itself; the file it pointed at stays as it was.
    writeFile(dir() / "elsewhere.desktop", "keep me");
    fs::create_symlink(dir() / "elsewhere.desktop", menuEntry());

    createShortcuts(launcher_);
    // The second run meets entries written by the first and must give the same result.
    createShortcuts(launcher_);

    for (const auto& entry : {desktopEntry(), menuEntry()}) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
        EXPECT_EQ(readFile(entry), expected());
        EXPECT_EQ(modeOf(entry), fs::perms(0755));
    }
    EXPECT_EQ(readFile(dir() / "elsewhere.desktop"), "keep me");
}

TEST_F(Shortcuts, AFolderThatCannotTakeTheEntryCostsOnlyThatEntry) {
    struct Case {
        const char* name;
        bool blockDesktop;
        bool blockMenu;
    };
    const Case cases[] = {{"desktop blocked", true, false},
                          {"menu blocked", false, true},
                          {"both blocked", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, so a blocked folder from the case before cannot
        // affect it.
        fs::remove_all(home());
        fs::create_directories(home() / "Desktop");
        // A non-empty folder where the entry belongs cannot be replaced, not even by root.
        if (c.blockDesktop)
            writeFile(desktopEntry() / "occupied", "x");
        // A data folder that is a file: the applications folder cannot be created.
        if (c.blockMenu)
            writeFile(home() / ".local" / "share", "not a folder");

        EXPECT_NO_THROW(createShortcuts(launcher_));

        if (c.blockDesktop) {
            // The blocking folder must survive: the launcher may not clear it away to make room.
            EXPECT_TRUE(fs::is_directory(desktopEntry()));
        } else {
            EXPECT_EQ(readFile(desktopEntry()), expected());
        }
        if (c.blockMenu) {
            // A path below a plain file counts as not found, so exists returns false here and does
            // not throw.
            EXPECT_FALSE(fs::exists(menuEntry()));
        } else {
            EXPECT_EQ(readFile(menuEntry()), expected());
        }
        // The temporary file has to go even when the last step, putting it in the entry's place,
        // has failed.
        EXPECT_FALSE(fs::exists(fs::path(desktopEntry()) += ".tmp"));
        EXPECT_FALSE(fs::exists(fs::path(menuEntry()) += ".tmp"));
    }
}

// The desktop folders are the user's; a link left at the temporary name must not make the
// launcher write into the file it points at.
TEST_F(Shortcuts, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    fs::create_directories(home() / "Desktop");
    const auto outside = dir() / "outside";
    writeFile(outside, "the user's own file");
    fs::create_symlink(outside, fs::path(desktopEntry()) += ".tmp");
    fs::create_directories(menuEntry().parent_path());
    // A hard link is not recognizable as a link when it is opened, so refusing to follow symbolic
    // links would not be enough. The name itself has to be given to a new file.
    fs::create_hard_link(outside, fs::path(menuEntry()) += ".tmp");

    createShortcuts(launcher_);

    EXPECT_EQ(readFile(outside), "the user's own file");
    // Setting mode 0755 through either link would have made the outside file executable.
    EXPECT_EQ(modeOf(outside) & fs::perms::owner_exec, fs::perms::none);
    for (const auto& entry : {desktopEntry(), menuEntry()}) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
        EXPECT_EQ(readFile(entry), expected());
        // Had the hard link been written and then moved into place, the entry would share its file
        // with the outside one and the count would be 2.
        EXPECT_EQ(fs::hard_link_count(entry), 1u);
    }
}

TEST_F(Shortcuts, ReadOnlyDesktopFolderIsSkippedSilently) {
    // Permission bits do not stop the superuser, so the folder below would take the entry and the
    // test would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser writes into read-only folders";
    fs::create_directories(home() / "Desktop");
    fs::permissions(home() / "Desktop", fs::perms(0555));
    EXPECT_NO_THROW(createShortcuts(launcher_));
    // Write access is given back before the checks, so that the temporary folder can be emptied
    // whatever they find.
    fs::permissions(home() / "Desktop", fs::perms(0755));
    EXPECT_FALSE(fs::exists(desktopEntry()));
    EXPECT_EQ(readFile(menuEntry()), expected());
}

TEST_F(Shortcuts, PathThatIsNotUtf8IsSkippedSilently) {
    fs::create_directories(home() / "Desktop");
    EXPECT_NO_THROW(createShortcuts(dir() / "bad\xff" / "TellurServer.exe"));
    EXPECT_FALSE(fs::exists(desktopEntry()));
    EXPECT_FALSE(fs::exists(menuEntry()));
    // The same unusable path raises an exception one level down, so it is createShortcuts that
    // keeps it from the caller. The text has to fail before a temporary file is left behind.
    EXPECT_THROW(
        writeDesktopEntry(dir() / "x.desktop", {"Tellur Server", dir() / "bad\xff", dir()}),
        std::exception);
    EXPECT_FALSE(fs::exists(dir() / "x.desktop.tmp"));
}

// A relative launcher path would mean nothing to the desktop that reads the entry later.
TEST_F(Shortcuts, RelativeLauncherPathIsWrittenAbsolute) {
    fs::create_directories(home() / "Desktop");
    fs::create_directories(dir() / "work");
    const auto saved = fs::current_path();
    fs::current_path(dir() / "work");
    // The path is resolved against the folder that is current during this call, so Exec and Path
    // must both start with the work folder.
    createShortcuts(fs::path("Tellur Server") / "TellurServer.exe");
    fs::current_path(saved);
    const auto absolute = dir() / "work" / "Tellur Server" / "TellurServer.exe";
    EXPECT_EQ(readFile(desktopEntry()),
              expectedEntry("\"" + absolute.string() + "\"", absolute.parent_path().string()));
}

// The first two strings are raw paths and the last two are their written forms; exec includes the
// surrounding quotes.
struct QuotingCase {
    const char* name;
    std::string program;
    std::string workingFolder;
    std::string exec;  // as it stands in the file
    std::string path;  // as it stands in the file
};

void PrintTo(const QuotingCase& c, std::ostream* out) {
    *out << c.name;
}

class DesktopEntryQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(DesktopEntryQuoting, ExecIsQuotedAndEveryValueEscaped) {
    const auto& c = GetParam();
    EXPECT_EQ(desktopEntryText({"Tellur Server", c.program, c.workingFolder}),
              expectedEntry(c.exec, c.path));
}

// Exec gets two rounds of escapes and Path only the second. One backslash becomes two by quoting
// and four by the value escape in Exec, but two in Path. A percent sign is doubled in Exec alone,
// where it would start a field code: /t/100%/%f is written /t/100%%/%%f there and unchanged in
// Path. A line break becomes a backslash and an n, so the value stays on its line, and a leading
// space becomes \s.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopEntryQuoting,
    ::testing::Values(
        QuotingCase{"Plain", "/opt/tellur/TellurServer.exe", "/opt/tellur",
                    "\"/opt/tellur/TellurServer.exe\"", "/opt/tellur"},
        QuotingCase{"Spaces", "/home/a b/Tellur Server/TellurServer.exe", "/home/a b/Tellur Server",
                    "\"/home/a b/Tellur Server/TellurServer.exe\"", "/home/a b/Tellur Server"},
        // The quoting escapes come first, then the escapes every string value gets: a quote
        // inside the quoted word is \" and that backslash is written doubled.
        QuotingCase{"QuotesAndDollar", "/home/\"q\"/$HOME/TellurServer.exe", "/home/\"q\"/$HOME",
                    "\"/home/\\\\\"q\\\\\"/\\\\$HOME/TellurServer.exe\"", "/home/\"q\"/$HOME"},
        QuotingCase{"BacktickAndBackslash", "/t/`x`\\y/TellurServer.exe", "/t/`x`\\y",
                    "\"/t/\\\\`x\\\\`\\\\\\\\y/TellurServer.exe\"", "/t/`x`\\\\y"},
        QuotingCase{"PercentIsNoFieldCode", "/t/100%/%f/TellurServer.exe", "/t/100%/%f",
                    "\"/t/100%%/%%f/TellurServer.exe\"", "/t/100%/%f"},
        QuotingCase{"LineBreakCannotStartANewKey", "/t/a\nExec=evil/TellurServer.exe",
                    "/t/a\nExec=evil", "\"/t/a\\nExec=evil/TellurServer.exe\"", "/t/a\\nExec=evil"},
        QuotingCase{"LeadingSpaceKept", "/t/TellurServer.exe", " relative",
                    "\"/t/TellurServer.exe\"", "\\srelative"}));

}  // namespace
}  // namespace tl::installer::testing
