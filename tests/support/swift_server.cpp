#include "support/swift_server.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

std::string logsOf(const std::filesystem::path& folder) {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "logs", error))
        text += "--- " + entry.path().filename().string() + "\n" + readFile(entry.path());
    if (std::filesystem::exists(folder / "startup.log"))
        text += readFile(folder / "startup.log");
    return text;
}

}  // namespace

SwiftServer::SwiftServer(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string script =
        (std::filesystem::path(TELLUR_SOURCE_DIR) / "tests/support/swift-server.sh").string();
    const auto startupLog = folder_ / "startup.log";
    // The script's standard input: when this process ends, by a crash too, the script
    // reads the end of it and stops the servers.
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(lifeline[0], 0);
        const int log = ::open(startupLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execl("/bin/bash", "bash", script.c_str(), folder_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(lifeline[0]);
    lifeline_ = lifeline[1];
    pid_ = pid;
    const auto portFile = folder_ / "port";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("swift did not start:\n" + logsOf(folder_));
        }
        if (std::filesystem::exists(portFile)) {
            port_ = static_cast<std::uint16_t>(std::stoi(readFile(portFile)));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("swift did not answer within 90 s:\n" + logsOf(folder_));
}

SwiftServer::~SwiftServer() {
    stop();
}

std::string SwiftServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string SwiftServer::publicUrl(const std::string& bucket) const {
    return endpoint() + "/v1/AUTH_test/" + bucket + "/";
}

void SwiftServer::stop() noexcept {
    if (lifeline_ >= 0) {
        ::close(lifeline_);
        lifeline_ = -1;
    }
    if (pid_ < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (std::filesystem::exists(folder_ / "pids")) {
                std::istringstream pids(readFile(folder_ / "pids"));
                for (int server = 0; pids >> server;)
                    ::kill(server, SIGKILL);
            }
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}
}  // namespace tl::installer::testing
