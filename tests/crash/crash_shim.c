/* Preloaded into a launcher under test (POSIX only): counts the file-system mutations made
 * below one folder and kills the process with SIGKILL just before the k-th, as a crash at
 * that very point would. It also records which files were written and which were flushed,
 * so that a test can drop what a power cut would have lost.
 *
 *   TELLUR_CRASH_ROOT  the folder whose mutations count (an absolute path)
 *   TELLUR_CRASH_AT    k, 1-based; 0 or unset: never kill, only count and record
 *   TELLUR_CRASH_LOG   file that receives one line per event:
 *                      "M <n> <what> <path>"  the n-th mutation
 *                      "D <dev> <ino>"        a file's data was written
 *                      "S <dev> <ino>"        that file was flushed (fsync, fdatasync)
 *                      "F"                    the whole file system was flushed (syncfs)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Size of the table below; a descriptor is checked against it before each use as an index. */
#define MAX_TRACKED_FD 65536

static char root[PATH_MAX];
/* Stays 0 when no root is given or the text does not fit, and belowRoot then matches nothing. */
static size_t rootLength;
static long crashAt;
static int logFd = -1;
static long mutations;
static unsigned char tracked[MAX_TRACKED_FD]; /* fds opened below the root */

/* Runs while the library is being loaded, normally before main, so the settings are in place
   before the launcher does its own work. */
__attribute__((constructor)) static void startShim(void) {
    const char* rootText = getenv("TELLUR_CRASH_ROOT");
    const char* at = getenv("TELLUR_CRASH_AT");
    const char* log = getenv("TELLUR_CRASH_LOG");
    if (rootText != NULL && strlen(rootText) < sizeof root) {
        strcpy(root, rootText);
        rootLength = strlen(root);
    }
    crashAt = at != NULL ? atol(at) : 0;
    /* The raw system call goes past the openat defined here, so opening the log is not itself
       counted. O_APPEND adds to the lines of earlier runs, and O_CLOEXEC keeps the descriptor out
       of programs started by exec. */
    if (log != NULL)
        logFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                             0644);
}

/* Each line goes straight to the kernel, with no stdio buffer, so lines recorded before the
   SIGKILL survive it. Calling write() instead would enter the wrapper below. */
static void record(const char* line) {
    if (logFd >= 0)
        syscall(SYS_write, logFd, line, strlen(line));
}

static int belowRoot(const char* path) {
    if (rootLength == 0 || path == NULL)
        return 0;
    /* The prefix must end at a path boundary: with root "/a/b", both "/a/b" and "/a/b/c" match,
       but "/a/bc" does not. */
    return strncmp(path, root, rootLength) == 0 &&
           (path[rootLength] == '/' || path[rootLength] == '\0');
}

/* The path of `path` taken relative to `dirfd`, for the checks above. */
static const char* resolvedPath(int dirfd, const char* path, char* buffer) {
    /* An absolute path ignores dirfd. The result is either `path` itself or `buffer`, so the
       buffer must live as long as the result is used and hold PATH_MAX bytes. */
    if (path == NULL || path[0] == '/' || dirfd == AT_FDCWD)
        return path;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    /* readlink adds no terminator. The limit leaves room for the slash, the path and the final
       zero: for a path of 10 characters at most PATH_MAX - 12 bytes are read, and 1 + 10 + 1 more
       fill the buffer exactly. */
    const ssize_t n = readlink(link, buffer, PATH_MAX - 2 - strlen(path));
    if (n <= 0)
        return path;
    buffer[n] = '/';
    strcpy(buffer + n + 1, path);
    return buffer;
}

/* Must be called before the real operation. With k = 3, two operations have gone ahead and the
   third never starts. An attempt counts even if the real call then fails. */
static void mutation(const char* what, const char* path) {
    const long n = ++mutations;
    if (crashAt > 0 && n == crashAt) {
        char line[PATH_MAX + 64];
        /* The fatal mutation is logged as "K" instead of "M", and before the kill, since nothing
           can be written afterwards. */
        snprintf(line, sizeof line, "K %ld %s %s\n", n, what, path != NULL ? path : "-");
        record(line);
        /* SIGKILL cannot be caught, so no handler, destructor or buffer flush tidies up, just as
           in a crash. */
        syscall(SYS_kill, getpid(), SIGKILL);
    }
    char line[PATH_MAX + 64];
    snprintf(line, sizeof line, "M %ld %s %s\n", n, what, path != NULL ? path : "-");
    record(line);
}

/* Device and inode identify the file rather than its path, so "D" and "S" lines still match after
   a rename. Folders and pipes leave no line. */
static void inodeEvent(char kind, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    char line[96];
    snprintf(line, sizeof line, "%c %lu %lu\n", kind, (unsigned long)status.st_dev,
             (unsigned long)status.st_ino);
    record(line);
}

static int isTracked(int fd) {
    return fd >= 0 && fd < MAX_TRACKED_FD && tracked[fd];
}

/* Looks up the next definition after this library, normally the one in libc; calling the name
   directly would re-enter the wrapper without end. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int openCommon(int dirfd, const char* path, int flags, mode_t mode) {
    static int (*next)(int, const char*, int, ...);
    if (next == NULL)
        next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    char buffer[PATH_MAX];
    const char* full = resolvedPath(dirfd, path, buffer);
    const int writes = (flags & (O_WRONLY | O_RDWR)) != 0;
    const int below = belowRoot(full);
    /* Judged by the flags alone, before the open: O_CREAT counts even if the file exists, and with
       both flags set the event is named a truncation. */
    if (below && (flags & (O_CREAT | O_TRUNC)) != 0)
        mutation((flags & O_TRUNC) ? "open-truncate" : "open-create", full);
    const int fd = next(dirfd, path, flags, mode);
    /* Also stores 0, so a reused descriptor number does not keep the mark of an earlier file. */
    if (fd >= 0 && fd < MAX_TRACKED_FD)
        tracked[fd] = (unsigned char)(below && writes);
    /* Truncation changes the data without any write call; it is recorded after the open because
       the inode is read through the descriptor. */
    if (fd >= 0 && below && (flags & O_TRUNC) != 0)
        inodeEvent('D', fd);
    return fd;
}

static mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openCommon(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openCommon(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openCommon(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openCommon(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
    return openCommon(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
    /* Cleared before the real close: once that returns, another thread may get the same number,
       and its new mark would be wiped. */
    if (fd >= 0 && fd < MAX_TRACKED_FD)
        tracked[fd] = 0;
    return NEXT(close)(fd);
}

/* One call is one mutation, whatever its size. Untracked descriptors, such as sockets, pass
   through uncounted. */
static void dataWrite(int fd, const char* what) {
    if (!isTracked(fd))
        return;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    /* If the link cannot be read the path is empty, but the write still counts. */
    path[n > 0 ? n : 0] = '\0';
    mutation(what, path);
    inodeEvent('D', fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    dataWrite(fd, "write");
    return NEXT(write)(fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    dataWrite(fd, "write");
    return NEXT(pwrite)(fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    dataWrite(fd, "write");
    return NEXT(pwrite64)(fd, data, size, offset);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    dataWrite(out, "copy");
    return NEXT(sendfile)(out, in, offset, count);
}
ssize_t sendfile64(int out, int in, off_t* offset, size_t count) {
    dataWrite(out, "copy");
    return NEXT(sendfile64)(out, in, offset, count);
}
/* Here the destination is the third argument, while sendfile has it first; only the file written
   to matters. */
ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t count,
                        unsigned flags) {
    dataWrite(out, "copy");
    return NEXT(copy_file_range)(in, inOffset, out, outOffset, count, flags);
}
int ftruncate(int fd, off_t length) {
    dataWrite(fd, "truncate");
    return NEXT(ftruncate)(fd, length);
}
int ftruncate64(int fd, off_t length) {
    dataWrite(fd, "truncate");
    return NEXT(ftruncate64)(fd, length);
}

/* Unlike mutations, a flush is recorded after the real call and only on success, since a failed
   one does not show that the data reached the disk. */
int fsync(int fd) {
    const int result = NEXT(fsync)(fd);
    if (result == 0)
        inodeEvent('S', fd);
    return result;
}
int fdatasync(int fd) {
    const int result = NEXT(fdatasync)(fd);
    if (result == 0)
        inodeEvent('S', fd);
    return result;
}
int syncfs(int fd) {
    const int result = NEXT(syncfs)(fd);
    if (result == 0)
        record("F\n");
    return result;
}

/* The loop makes the macro a single statement. `path` is evaluated twice, so pass an expression
   without side effects. */
#define PATH_MUTATION(what, path) \
    do {                          \
        if (belowRoot(path))      \
            mutation(what, path); \
    } while (0)

/* The destination decides whether a rename counts, and the log line carries the new name. */
int rename(const char* from, const char* to) {
    PATH_MUTATION("rename", to);
    return NEXT(rename)(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
    char buffer[PATH_MAX];
    const char* full = resolvedPath(toDir, to, buffer);
    PATH_MUTATION("rename", full);
    /* The resolved path serves only the check and the log; the real call gets the caller's own
       arguments. */
    return NEXT(renameat)(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    char buffer[PATH_MAX];
    const char* full = resolvedPath(toDir, to, buffer);
    PATH_MUTATION("rename", full);
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
int unlink(const char* path) {
    PATH_MUTATION("unlink", path);
    return NEXT(unlink)(path);
}
/* With AT_REMOVEDIR this removes a folder, which is logged as "unlink" too. */
int unlinkat(int dir, const char* path, int flags) {
    char buffer[PATH_MAX];
    const char* full = resolvedPath(dir, path, buffer);
    PATH_MUTATION("unlink", full);
    return NEXT(unlinkat)(dir, path, flags);
}
int remove(const char* path) {
    PATH_MUTATION("remove", path);
    return NEXT(remove)(path);
}
int rmdir(const char* path) {
    PATH_MUTATION("rmdir", path);
    return NEXT(rmdir)(path);
}
int mkdir(const char* path, mode_t mode) {
    PATH_MUTATION("mkdir", path);
    return NEXT(mkdir)(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
    char buffer[PATH_MAX];
    const char* full = resolvedPath(dir, path, buffer);
    PATH_MUTATION("mkdir", full);
    return NEXT(mkdirat)(dir, path, mode);
}
int chmod(const char* path, mode_t mode) {
    PATH_MUTATION("chmod", path);
    return NEXT(chmod)(path, mode);
}
int fchmodat(int dir, const char* path, mode_t mode, int flags) {
    char buffer[PATH_MAX];
    const char* full = resolvedPath(dir, path, buffer);
    PATH_MUTATION("chmod", full);
    return NEXT(fchmodat)(dir, path, mode, flags);
}
int fchmod(int fd, mode_t mode) {
    /* There is no path to test, so the mark set at opening decides, and the log shows "-". */
    if (isTracked(fd))
        mutation("chmod", "-");
    return NEXT(fchmod)(fd, mode);
}
int link(const char* from, const char* to) {
    PATH_MUTATION("link", to);
    return NEXT(link)(from, to);
}
/* `target` is only text stored in the link; the name created is `path`, so that one is checked. */
int symlink(const char* target, const char* path) {
    PATH_MUTATION("symlink", path);
    return NEXT(symlink)(target, path);
}
