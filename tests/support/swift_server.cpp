/*
 * Starts a bash script that runs the Swift servers and ties their life to this object through a
 * pipe. The constructor holds the write end, passes the read end to the script, and waits for a
 * port file before the address methods have a port to give. Shutdown closes the pipe first, so the
 * script can stop its servers itself, and turns to signals only when that takes too long.
 */
#include "support/swift_server.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

// Gathers the text for the constructor's exceptions. With the error code, a missing logs folder
// gives no entries instead of an exception that would hide the real failure.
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
    // Close-on-exec keeps the write end out of started programs. A script that held a copy of it
    // would never read the end of its own input.
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    process_.emplace(std::vector<std::string>{"/bin/bash", script, folder_.string()}, startupLog,
                     lifeline[0]);
    ::close(lifeline[0]);
    lifeline_ = lifeline[1];
    const auto portFile = folder_ / "port";
    switch (process_->waitUntil([&] { return std::filesystem::exists(portFile); },
                                std::chrono::seconds(90))) {
        case ServerProcess::Wait::ready:
            port_ = static_cast<std::uint16_t>(std::stoi(readFile(portFile)));
            return;
        case ServerProcess::Wait::ended:
            // A constructor that throws gets no destructor call, so the pipe and the process must
            // be cleaned up here. Stopping first also lets the logs take in what the servers write
            // while ending.
            stop();
            throw std::runtime_error("swift did not start:\n" + logsOf(folder_));
        case ServerProcess::Wait::timedOut:
            break;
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
        // Marks the pipe as closed, so another call cannot close a descriptor number that has been
        // reused since.
        lifeline_ = -1;
    }
    // The 15 seconds start after the pipe is closed, which is what tells the script to end. An
    // empty process_ means there is nothing to wait for.
    if (!process_ || process_->endsWithin(std::chrono::seconds(15))) {
        process_.reset();
        return;
    }
    // The script did not end in time, so the process ids listed in the file get SIGKILL first,
    // then the script's group.
    if (std::filesystem::exists(folder_ / "pids")) {
        std::istringstream pids(readFile(folder_ / "pids"));
        for (int server = 0; pids >> server;)
            ::kill(server, SIGKILL);
    }
    process_->killGroup();
    process_.reset();
}

}  // namespace tl::installer::testing
