#pragma once

#include <string_view>

#include "vocabulary/launcher_file_name.h"

namespace tl::installer {

// The fixed names beneath an install root (and kLauncherFileName); the same on every platform.
inline constexpr std::string_view kNewLauncherFileName = "TellurServer.new.exe";
inline constexpr std::string_view kOldLauncherFileName = "TellurServer.old.exe";
inline constexpr std::string_view kCurrentVersionFileName = "current.json";
inline constexpr std::string_view kChannelFileName = "channel.json";
inline constexpr std::string_view kDevAccessFileName = "dev-access.json";
inline constexpr std::string_view kUpdatePendingFileName = "update-pending";
inline constexpr std::string_view kReleasedFileName = "released.json";
// The signing keys this root trusts: trust/keys.json and trust/roots/<version>.json.
inline constexpr std::string_view kTrustFolderName = "trust";
inline constexpr std::string_view kSigningKeysFileName = "keys.json";
inline constexpr std::string_view kManifestPartialFileName = "manifest.partial";
inline constexpr std::string_view kDownloadsFolderName = "downloads";
// The last accepted channels.json and server.json, kept for conditional requests.
inline constexpr std::string_view kKeptDocumentsFolderName = "documents";
inline constexpr std::string_view kVersionsFolderName = "versions";
inline constexpr std::string_view kStagingFolderName = ".staging";
// A repair's copy of the active build, complete, waiting to take the active folder's name;
// and the damaged folder it replaces, for the moment in between.
inline constexpr std::string_view kRepairedFolderName = ".repaired";
inline constexpr std::string_view kDamagedFolderName = ".damaged";
inline constexpr std::string_view kVersionFileName = "version.json";
// The signed manifest of each installed build, <version>.json, kept as it was received.
inline constexpr std::string_view kManifestsFolderName = "manifests";
// 32 random hex digits made once for the root: its own place in every staged rollout.
inline constexpr std::string_view kRootIdentityFileName = "root-identity";
// Locked, never read: held by the one launcher that installs into the root.
inline constexpr std::string_view kInstallLockFileName = "install.lock";

}  // namespace tl::installer
