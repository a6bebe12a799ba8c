/*
 * Runs nginx over a small store of made-up files and asks it for paths with curl, checking which
 * are answered and with which headers. The fixture writes the store into a temporary directory
 * before a test starts NginxServer on it, and fetch() turns curl's two output streams into a
 * Response. One test walks a table of paths over plain HTTP. The other makes a single request over
 * TLS and checks that the server has gone once its object is destroyed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {
namespace {

struct Response {
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
};

std::string lowerCased(std::string text) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Fetches with the request headers a browser would send, so that a configuration that
// compresses or caches by default would show it.
Response fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
    // With -D /dev/stderr the headers arrive on the error stream and the body alone on standard
    // output, so the two need no splitting. The -s keeps curl's progress meter and messages out of
    // the headers. Without --compressed curl does not unpack the body, so a compressed answer
    // would show up as different bytes.
    std::vector<std::string> arguments{"-s", "-D", "/dev/stderr", "-H",
                                       "Accept-Encoding: gzip, deflate, br"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    const auto result = runChild("/usr/bin/curl", arguments);
    EXPECT_EQ(result.exitCode, 0) << url;
    Response response;
    response.headers = lowerCased(result.errors);
    response.body = result.output;
    // The status is the three characters after the first space, so "http/1.1 200 ok" gives 200.
    // Without a status line it stays 0, which matches no expected status.
    if (response.headers.rfind("http/", 0) == 0) {
        response.status = std::stoi(response.headers.substr(response.headers.find(' ') + 1, 3));
    }
    return response;
}

// Both names are 64 characters long, the length of a SHA-256 in hex, but neither is the hash of
// what is written under it. The serving tests therefore depend on names alone, not on contents.
const std::string kBlob = std::string(64, 'a');
const std::string kBase = std::string(64, 'c');

class StoreServing : public TempDirTest {
  protected:
    // The last three files exist on disk but must not be served, so their 404 proves a refusal and
    // not just an absent file.
    void SetUp() override {
        writeFile(store() / "channels.json", "signed index");
        writeFile(store() / "live/server.json", "live manifest");
        writeFile(store() / "dev/server.json", "dev manifest");
        writeFile(store() / "blobs" / kBlob, std::string(20000, 'x'));
        writeFile(store() / "blobs" / (kBlob + ".zst"), "packed");
        writeFile(store() / "blobs" / (kBlob + ".from-" + kBase + ".zst"), "patch");
        writeFile(store() / "blobs/.tmp-123", "half written");
        writeFile(store() / "builds/1.0/server.json", "kept manifest");
        writeFile(store() / "beta/server.json", "not a channel");
    }
    std::filesystem::path store() const { return dir() / "store"; }
};

TEST_F(StoreServing, ServesWhatTheLauncherFetchesAndNothingElse) {
    NginxServer server(store());
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string cacheControl;  // empty: no such header
    };
    // The refused blob names each miss the served form by one detail: no such file, a patch name
    // without its .zst ending, and a base name of 63 characters instead of 64.
    const std::vector<Case> cases = {
        {"channels.json", 200, "signed index", "no-cache"},
        {"live/server.json", 200, "live manifest", "no-cache"},
        {"dev/server.json", 200, "dev manifest", "no-cache"},
        {"blobs/" + kBlob, 200, std::string(20000, 'x'), "public, max-age=31536000, immutable"},
        {"blobs/" + kBlob + ".zst", 200, "packed", "public, max-age=31536000, immutable"},
        {"blobs/" + kBlob + ".from-" + kBase + ".zst", 200, "patch",
         "public, max-age=31536000, immutable"},
        {"blobs/" + std::string(64, 'b'), 404, "", ""},
        {"blobs/" + kBlob + ".from-" + kBase, 404, "", ""},
        {"blobs/" + kBlob + ".from-" + kBase.substr(1) + ".zst", 404, "", ""},
        {"blobs/.tmp-123", 404, "", ""},
        {"builds/1.0/server.json", 404, "", ""},
        {"beta/server.json", 404, "", ""},
        {"", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = fetch(server.url() + c.path);
        EXPECT_EQ(response.status, c.status);
        // A refused path is judged by its status alone, as the error page is the server's own
        // text.
        if (c.status != 200)
            continue;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.headers.find("content-encoding"), std::string::npos);
        // The closing line break makes the number match in full: "packed" needs exactly
        // "content-length: 6", and 60 would not pass. Searching in lower case works because
        // fetch() has folded the headers.
        EXPECT_NE(
            response.headers.find("content-length: " + std::to_string(c.body.size()) + "\r\n"),
            std::string::npos);
        EXPECT_NE(response.headers.find("cache-control: " + c.cacheControl + "\r\n"),
                  std::string::npos)
            << response.headers;
    }
}

TEST_F(StoreServing, ServesOverTlsAndStopsWithItsObject) {
    const auto certificate = dir() / "cert.pem";
    const auto key = dir() / "key.pem";
    // The certificate signs itself, so the same file can be given to curl as its --cacert. It
    // needs the IP entry in subjectAltName because the URL names an address, and -nodes leaves the
    // key without a passphrase.
    const auto made =
        runChild("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key.string(), "-out", certificate.string(), "-days", "1", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    // Declared outside the block because the address is needed again after the server object is
    // destroyed at the closing brace.
    std::string url;
    {
        NginxServer server(store(), NginxTls{certificate, key});
        url = server.url();
        EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);
        const auto response = fetch(url + "channels.json", {"--cacert", certificate.string()});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "signed index");
    }
    // Calls curl directly, since fetch() expects exit code 0 and here the request has to fail.
    const auto after =
        runChild("/usr/bin/curl", {"-s", "--cacert", certificate.string(), url + "channels.json"});
    EXPECT_NE(after.exitCode, 0) << "nginx still answers after its object went";
}

}  // namespace
}  // namespace tl::installer::testing
