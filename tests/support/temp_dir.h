#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tl::installer::testing {

// A fresh folder under the system's temporary folder, removed at the end unless kept.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void keep() { keep_ = true; }

  private:
    std::filesystem::path path_;
    bool keep_ = false;
};

// One temporary folder per test, kept (and named in the output) when the test fails.
class TempDirTest : public ::testing::Test {
  protected:
    void TearDown() override;
    const std::filesystem::path& dir() const { return temp_.path(); }

  private:
    TempDir temp_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// Everything below `folder` by "/"-separated relative path: a file's content, or "<folder>".
std::map<std::string, std::string> folderContents(const std::filesystem::path& folder);

}  // namespace tl::installer::testing
