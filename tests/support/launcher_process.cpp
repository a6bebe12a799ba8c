/*
 * Prepares launchers for tests: copies a built one into a folder and supplies the options that
 * runChild needs to keep its files under a test's own home. Folders are created as needed, and
 * file system errors surface as exceptions.
 */
#include "support/launcher_process.h"

#include "support/temp_dir.h"

namespace tl::installer::testing {

std::filesystem::path installTestLauncher(const std::filesystem::path& folder,
                                          const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(TELLUR_TEST_LAUNCHER, target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
}

LegacyLauncher installLegacyLauncher(const std::filesystem::path& folder) {
    const std::filesystem::path built = TELLUR_LEGACY_UNSTAMPED_LAUNCHER;
    // Without a built program, the result has an empty path and a reason, taken from the
    // "unavailable" file if there is one, so a caller must check `program` before running it.
    if (!std::filesystem::exists(built / "TellurServer.exe")) {
        return {{},
                std::filesystem::exists(built / "unavailable") ? readFile(built / "unavailable")
                                                               : "not built"};
    }
    std::filesystem::create_directories(folder);
    const auto program = folder / "TellurServer.exe";
    // With no overwrite option, this throws if the folder already holds a TellurServer.exe.
    std::filesystem::copy_file(built / "TellurServer.exe", program);
    return {program, {}};
}

ChildOptions isolatedLauncherOptions(const std::filesystem::path& home) {
    // The folder must exist before the run, since runChild's child exits with 126 when it can't
    // enter its working folder.
    std::filesystem::create_directories(home);
    ChildOptions options;
    options.workingFolder = home;
    options.environment = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"TELLUR_STATE", (home / "state").string()},
    };
    options.timeout = std::chrono::seconds(60);
    return options;
}

}  // namespace tl::installer::testing
