#include "platform/http.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

// Keeps the body of a 200 and declines every other.
class KeepingSink : public HttpResponseSink {
  public:
    bool onHead(const HttpResponseHead& received) override {
        head = received;
        return received.status == "200";
    }
    void onBody(std::string_view block, std::uint64_t excess) override {
        body += block;
        excessBytes += excess;
    }

    HttpResponseHead head;
    std::string body;
    std::uint64_t excessBytes = 0;
};

// The transport against the server users run, with the shipped configuration; the scripted
// server plays the faults.
class TransportAgainstNginx : public TempDirTest {};

TEST_F(TransportAgainstNginx, FetchesDocumentsAndBlobsByteExactOnOneConnection) {
    const std::string blobName(64, 'b');
    std::string blob(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string index = "{\"signed\":\"index\"}";
    writeFile(dir() / "store" / "blobs" / blobName, blob);
    writeFile(dir() / "store" / "channels.json", index);
    NginxServer nginx(dir() / "store");
    HttpTransport transport;

    struct Case {
        std::string target;
        HttpCaching caching;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {"channels.json", HttpCaching::revalidate, "200", index},
        {"blobs/" + blobName, HttpCaching::allowed, "200", blob},
        {"builds/1.0/server.json", HttpCaching::revalidate, "404", ""},
        {"channels.json", HttpCaching::revalidate, "200", index},
    };
    // After a whole body the connection stays for the next request; a declined body may cost
    // the connection, and then the next request connects anew.
    std::optional<bool> reuseExpected = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        KeepingSink sink;
        const HttpExchange exchange = transport.get(
            {.url = splitHttpUrl(nginx.url() + c.target), .caching = c.caching}, sink);
        EXPECT_EQ(exchange.ending, c.status == "200" ? HttpExchange::Ending::complete
                                                     : HttpExchange::Ending::bodyDeclined);
        if (reuseExpected) {
            EXPECT_EQ(exchange.reusedConnection, *reuseExpected);
        }
        EXPECT_EQ(sink.head.status, c.status);
        if (c.status == "200") {
            EXPECT_EQ(sink.head.contentLength, std::to_string(c.body.size()));
            EXPECT_TRUE(sink.body == c.body) << "body differs";
            EXPECT_EQ(sink.excessBytes, 0u);
        }
        reuseExpected = exchange.ending == HttpExchange::Ending::complete
                            ? std::optional<bool>(true)
                            : std::nullopt;
    }
}

}  // namespace
}  // namespace tl::installer::testing
