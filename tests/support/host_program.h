#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tl::installer::testing {

// A program of this machine that runs beside a test, such as a web server: a child process of
// a POSIX test; under Wine a Linux program that the Windows test starts through Wine. It runs
// in a process group of its own, its output and errors go to `log` (emptied first), and it
// ends when the object goes. `program` and `arguments` name files as this machine's programs
// do (hostPath).
class HostProgram {
  public:
    HostProgram(const std::string& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& log);
    ~HostProgram();
    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    // False once the program has ended.
    bool running();
    // Asks the program to end (SIGTERM) and waits until it has; its whole process group is
    // killed when it has not ended within 10 s.
    void stop() noexcept;

    struct Process;

  private:
    std::unique_ptr<Process> process_;
};

// `path` (made absolute) as this machine's programs name it: under Wine, the Linux path.
std::string hostPath(const std::filesystem::path& path);

// Whether the programs started here run as root, which some of them (nginx's workers) leave
// unless told otherwise.
bool hostProgramsRunAsRoot();

}  // namespace tl::installer::testing
