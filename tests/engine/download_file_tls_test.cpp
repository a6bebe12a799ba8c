#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/download_file.h"
#include "engine/http_session.h"
#include "platform/http.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace tl::installer::testing {
namespace {

// A server certificate from the authority in `authority`, for `address`, valid only between
// two times (openssl's YYYYMMDDHHMMSSZ); written to `folder`/server.pem and server.key.
void makeServerCertificate(const std::filesystem::path& authority,
                           const std::filesystem::path& folder, const std::string& address,
                           const std::string& from, const std::string& until) {
    const auto at = [&](const char* file) { return (folder / file).string(); };
    std::filesystem::create_directories(folder);
    writeFile(folder / "index.txt", "");
    writeFile(folder / "serial", "01\n");
    writeFile(folder / "ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + at("index.txt") +
                                     "\nnew_certs_dir = " + folder.string() +
                                     "\nserial = " + at("serial") +
                                     "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                     "[any]\ncommonName = supplied\n");
    writeFile(folder / "server.ext",
              "subjectAltName=IP:" + address + "\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=" + address});
    openssl({"ca", "-batch", "-notext", "-config", at("ca.cnf"), "-cert",
             (authority / "ca.pem").string(), "-keyfile", (authority / "ca.key").string(), "-in",
             at("server.csr"), "-out", at("server.pem"), "-startdate", from, "-enddate", until,
             "-extfile", at("server.ext")});
}

class HttpsDownloadTest : public TempDirTest {
  protected:
    void SetUp() override {
        makeAuthority(dir() / "trusted", "Tellur Test CA");
        makeAuthority(dir() / "other", "Some Other CA");
        writeFile(dir() / "store" / "channels.json", "the signed index");
        std::filesystem::create_directories(dir() / "certificates");
        std::filesystem::copy_file(dir() / "trusted" / "ca.pem", dir() / "certificates" / "ca.pem");
        openssl({"rehash", (dir() / "certificates").string()});
        nginx.emplace(dir() / "store",
                      NginxTls{dir() / "trusted" / "server.pem", dir() / "trusted" / "server.key"});
    }

    std::optional<NginxServer> nginx;
};

TEST_F(HttpsDownloadTest, DownloadsFromAServerWhoseAuthorityIsTrusted) {
    struct Case {
        const char* variable;
        std::filesystem::path value;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE", dir() / "trusted" / "ca.pem"},
        {"SSL_CERT_DIR", dir() / "certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ScopedEnvironment environment;
        environment.set("SSL_CERT_FILE", std::nullopt);
        environment.set("SSL_CERT_DIR", std::nullopt);
        environment.set(c.variable, c.value.string());
        HttpSession session = openHttpSession();
        const auto destination = dir() / (std::string(c.variable) + ".json");
        downloadFile(session, nginx->url() + "channels.json", destination);
        downloadFile(session, nginx->url() + "channels.json", destination);
        EXPECT_EQ(readFile(destination), "the signed index");
    }
    // HTTP/2 over TLS, with the launcher's own user agent.
    const std::string log = readFile(nginx->runFolder() / "access.log");
    EXPECT_NE(log.find("\"GET /channels.json HTTP/2.0\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("\"Tellur Installer\""), std::string::npos) << log;
}

TEST_F(HttpsDownloadTest, RefusesAServerWhoseAuthorityIsNotTrusted) {
    struct Case {
        const char* name;
        std::optional<std::string> certificateFile;  // nothing: the system's store alone
    };
    const Case cases[] = {
        {"another authority", (dir() / "other" / "ca.pem").string()},
        {"the system's store", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("SSL_CERT_FILE", c.certificateFile);
        environment.set("SSL_CERT_DIR", std::nullopt);
        HttpSession session = openHttpSession();
        const auto destination = dir() / "refused.json";
        try {
            downloadFile(session, nginx->url() + "channels.json", destination);
            ADD_FAILURE() << "downloaded from an untrusted server";
        } catch (const std::system_error& error) {
            EXPECT_EQ(&error.code().category(), &httpErrorCategory());
            EXPECT_EQ(std::string(error.what()).rfind("Receive download response: ", 0), 0u)
                << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
}

// Each refusal names its reason after the step, as the transport gives it.
TEST_F(HttpsDownloadTest, EachRefusedCertificateSaysWhy) {
    const auto trusted = dir() / "trusted";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"expired",
         [&](const auto& folder) {
             makeServerCertificate(trusted, folder, "127.0.0.1", "20200101000000Z",
                                   "20200102000000Z");
         },
         "certificate has expired"},
        {"not yet valid",
         [&](const auto& folder) {
             makeServerCertificate(trusted, folder, "127.0.0.1", "20990101000000Z",
                                   "20990102000000Z");
         },
         "certificate is not yet valid"},
        {"for another address",
         [&](const auto& folder) {
             makeServerCertificate(trusted, folder, "127.0.0.2", "20200101000000Z",
                                   "20990102000000Z");
         },
         "127.0.0.1"},
        {"self-signed",
         [&](const auto& folder) {
             std::filesystem::create_directories(folder);
             openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", (folder / "server.key").string(), "-out",
                      (folder / "server.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"});
         },
         "self-signed certificate"},
        {"from another authority",
         [&](const auto& folder) {
             makeServerCertificate(dir() / "other", folder, "127.0.0.1", "20200101000000Z",
                                   "20990102000000Z");
         },
         "unable to get local issuer certificate"},
    };
    ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", (trusted / "ca.pem").string());
    environment.set("SSL_CERT_DIR", std::nullopt);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto certificates = dir() / "refused" / std::to_string(++number);
        c.make(certificates);
        NginxServer server(dir() / "store",
                           NginxTls{certificates / "server.pem", certificates / "server.key"});
        HttpSession session = openHttpSession();
        try {
            downloadFile(session, server.url() + "channels.json", dir() / "refused.json");
            ADD_FAILURE() << "downloaded with a refused certificate";
        } catch (const std::system_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Receive download response: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace tl::installer::testing
