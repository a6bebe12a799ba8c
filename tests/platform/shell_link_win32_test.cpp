#include "platform/shortcut.h"

#include <array>
#include <filesystem>

#include <windows.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <shobjidl.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

namespace fs = std::filesystem;

struct ShellLinkContent {
    fs::path target;
    fs::path workingFolder;
    fs::path arguments;
};

// Reads a shell link back the way the shell does, through IShellLinkW.
ShellLinkContent readShellLink(const fs::path& file) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ShellLinkContent content;
    IShellLinkW* link = nullptr;
    IPersistFile* persisted = nullptr;
    std::array<wchar_t, 32768> text{};
    EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkW, reinterpret_cast<void**>(&link))));
    if (link != nullptr &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persisted))) &&
        SUCCEEDED(persisted->Load(file.c_str(), STGM_READ))) {
        if (SUCCEEDED(
                link->GetPath(text.data(), static_cast<int>(text.size()), nullptr, SLGP_RAWPATH)))
            content.target = text.data();
        if (SUCCEEDED(link->GetWorkingDirectory(text.data(), static_cast<int>(text.size()))))
            content.workingFolder = text.data();
        if (SUCCEEDED(link->GetArguments(text.data(), static_cast<int>(text.size()))))
            content.arguments = text.data();
    } else {
        ADD_FAILURE() << "cannot load " << file.string();
    }
    if (persisted != nullptr)
        persisted->Release();
    if (link != nullptr)
        link->Release();
    CoUninitialize();
    return content;
}

class ShellLink : public TempDirTest {};

TEST_F(ShellLink, IsReadBackWithTargetAndWorkingFolder) {
    const fs::path root = dir() / fs::path(u8"rööt folder");
    fs::create_directories(root);
    const fs::path file = writeShortcut(dir(), {"Tellur Server", root / "TellurServer.exe", root});
    EXPECT_EQ(file, dir() / "Tellur Server.lnk");
    const ShellLinkContent content = readShellLink(file);
    EXPECT_EQ(content.target, root / "TellurServer.exe");
    EXPECT_EQ(content.workingFolder, root);
    EXPECT_TRUE(content.arguments.empty());
}

}  // namespace
}  // namespace tl::installer::testing
