#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "support/scoped_environment.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "vocabulary/text.h"

namespace tl::installer::testing {
namespace {

// Every proxy variable points at a scripted proxy on 127.0.0.1, which records whether it
// was asked.
class ProxiedDownload : public TempDirTest {
  protected:
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            environment_.set(name, proxy_.url());
        for (const char* name : {"no_proxy", "NO_PROXY"})
            environment_.set(name, std::nullopt);
    }

    ScopedEnvironment environment_;
    ScriptedHttpServer proxy_;
    ScriptedHttpServer server_;
};

TEST_F(ProxiedDownload, TheLoopbackServerIsReachedDirectly) {
    for (const std::optional<std::string>& userExceptions :
         {std::optional<std::string>(), std::optional<std::string>("corp.example,.internal")}) {
        SCOPED_TRACE(userExceptions.value_or("no exceptions of the user's"));
        if (userExceptions)
            environment_.set("no_proxy", *userExceptions);
        server_.route("/channels.json", Response::ok("from the server"));
        HttpSession session = openHttpSession();
        downloadFile(session, server_.url() + "channels.json", dir() / "index");
        EXPECT_EQ(readFile(dir() / "index"), "from the server");
    }
    EXPECT_TRUE(proxy_.requests().empty()) << "the loopback request went through the proxy";
    EXPECT_EQ(server_.requests().size(), 2u);
}

// Other hosts still go through the proxy, and a proxy that refuses says how.
TEST_F(ProxiedDownload, OtherHostsGoThroughTheProxyAndItsRefusalIsNamed) {
    environment_.set("no_proxy", "corp.example");
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const Case cases[] = {
        {403, {}},
        {407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Response refusal = Response::answer(c.status);
        for (const auto& [name, value] : c.headers)
            refusal = std::move(refusal).with(name, value);
        proxy_.enqueue(std::move(refusal));
        const std::size_t before = proxy_.requests().size();
        HttpSession session = openHttpSession();
        try {
            downloadFile(session, toWide("https://tellur.invalid/channels.json"), dir() / "index");
            ADD_FAILURE() << "the download succeeded";
        } catch (const std::system_error& failure) {
            const std::string message = failure.what();
            EXPECT_EQ(message.rfind("Receive download response: ", 0), 0u) << message;
            EXPECT_NE(message.find("CONNECT tunnel failed, response " + std::to_string(c.status)),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("proxy " + proxy_.url().substr(0, proxy_.url().size() - 1)),
                      std::string::npos)
                << message;
            EXPECT_EQ(message.find("asks for credentials") != std::string::npos, c.status == 407)
                << message;
        }
        const auto requests = proxy_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, "CONNECT");
    }
}

// A proxy that takes no connection is named as the proxy, by its address alone: the
// credentials of the proxy variable appear nowhere.
TEST_F(ProxiedDownload, AProxyThatIsNotThereIsNamedWithoutItsCredentials) {
    std::uint16_t closedPort;
    {
        ScriptedHttpServer gone;
        closedPort = gone.port();
    }
    const std::string address = "127.0.0.1:" + std::to_string(closedPort);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment_.set(name, "http://tellur:s3cret@" + address);
    HttpSession session = openHttpSession();
    try {
        downloadFile(session, toWide("https://tellur.invalid/channels.json"), dir() / "index");
        ADD_FAILURE() << "the download succeeded";
    } catch (const std::system_error& failure) {
        const std::string message = failure.what();
        EXPECT_EQ(message.rfind("Connect: ", 0), 0u) << message;
        EXPECT_NE(message.find("proxy http://" + address), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_EQ(message.find("tellur:"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace tl::installer::testing
