#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tl::installer {

// A file written under a temporary name, created new: whatever held that name before (a
// leftover, a planted link, a hard link to a file elsewhere) is removed first and never
// opened, so nothing outside is ever written through it. Failures are system errors with
// the context given.
class FreshFile {
  public:
    FreshFile(const std::filesystem::path& path, std::string failureContext);
    ~FreshFile();
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;

    void write(std::string_view bytes);
    // The mode exactly, whatever the process's umask.
    void setMode(std::filesystem::perms mode);
    // The content is on disk before this returns.
    void sync();
    // Reports what the system reports at the close, too.
    void close();

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Replaces `target` with the closed file `temporary`; the content is on disk before the
// name points at it. Throws a system error "Rename failed".
void moveFileWriteThrough(const std::filesystem::path& temporary,
                          const std::filesystem::path& target);

// Gives a complete folder its final name. Every file below it that this layer wrote reaches
// the disk first, and an existing target is never replaced. Throws a system error "Rename failed".
void moveFolderWriteThrough(const std::filesystem::path& folder,
                            const std::filesystem::path& target);

// Flushes every written file of the file system that holds `path`: one call instead of a
// flush per file. Throws the system error "Flush " + the path.
void syncFileSystemOf(const std::filesystem::path& path);

// Rename that replaces an existing target and falls back to copy and remove across file
// systems. Throws the file-system error "rename".
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` into the new file `to`; an existing `to` is refused, never written through.
// The copy's content is on its way to the disk when this returns and there by the time a
// folder holding it gets its name (moveFolderWriteThrough): here its write-back is started
// and the sync before that rename waits for it; Windows, which has no such sync, flushes the
// copy before returning. Throws the file-system error "copy_file".
void copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to);

// copyToNewFile for a file already read whole: `bytes` is the content of `from`, written to
// the new file `to` with the same promises and the same error.
void copyBytesToNewFile(std::string_view bytes, const std::filesystem::path& from,
                        const std::filesystem::path& to);

// The folder or file that `path` really leads to: made absolute (from the working folder),
// then every link, junction and mount point of its longest existing part resolved, and the
// part that does not exist yet appended as it is, normalised. Throws the file-system error
// "weakly_canonical" (the standard library's name for it) when a part that exists cannot be
// resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Same file-system object (device and inode); false when either cannot be opened.
bool sameFileObject(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Programs of a build keep their Windows names; here a file that gets a name ending in
// ".exe" is made executable (0755) so that it can be started. `file` may still be a partial
// file that is renamed to `installedName` afterwards.
void markExecutableIfProgram(const std::filesystem::path& file,
                             const std::filesystem::path& installedName);

// Puts the content of a closed file on disk. Throws the system error "Flush " + the file.
void syncFile(const std::filesystem::path& file);

// Starts writing a closed file's content to the disk without waiting for it, so that a later
// sync of the file system finds less to do. Failures show at that sync.
void startWriteBack(const std::filesystem::path& file) noexcept;

}  // namespace tl::installer
