#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tl::installer::testing {

// A port of 127.0.0.1 the system just handed out; a server may still lose it to another
// test, so its caller retries on a clash.
std::uint16_t freeLoopbackPort();

// True when something accepts connections at `port` of 127.0.0.1.
bool acceptsConnections(std::uint16_t port);

// `path` (made absolute) as the server programs of this machine name it: under Wine, the
// Linux path.
std::string hostPath(const std::filesystem::path& path);

// Whether the server programs run as root, which some of them (nginx's workers) leave unless
// told otherwise.
bool hostProgramsRunAsRoot();

// A real server program of this machine the test starts, in a process group of its own so
// that its workers go with it, its output appended to a log in its run folder. Stopped when
// the object goes. A Windows test starts the Linux program through Wine
// (server_process_win32.cpp), without `input`.
class ServerProcess {
  public:
    // `command` is the program's path and its arguments; `input`, when not -1, becomes its
    // standard input.
    ServerProcess(const std::vector<std::string>& command, const std::filesystem::path& log,
                  int input = -1);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    enum class Wait { ready, ended, timedOut };
    // Asks `ready` until it holds, the program ends (it is reaped then) or `timeout` passes.
    Wait waitUntil(const std::function<bool()>& ready, std::chrono::seconds timeout);

    // SIGTERM, and SIGKILL to the whole group when it has not ended within `grace`.
    void stop(std::chrono::seconds grace = std::chrono::seconds(10)) noexcept;
    // True once it has ended by itself within `grace` (and is reaped).
    bool endsWithin(std::chrono::seconds grace) noexcept;
    // SIGKILL to the whole group; the program is not reaped before, so the group is still ours.
    void killGroup() noexcept;

  private:
    // True, and the program reaped, once it has ended; never waits.
    bool reapIfEnded() noexcept;

    // The program's pid; under Wine, the socket of the connection to the script that runs it.
    std::intptr_t pid_ = -1;
};

}  // namespace tl::installer::testing
