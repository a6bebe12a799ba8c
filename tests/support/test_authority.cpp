/*
 * Builds a short-lived certificate chain by running the openssl program step by step. The
 * authority comes first, because its key and certificate sign the server's request in the last
 * step. The steps hand their results on as files in one folder.
 */
#include "support/test_authority.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tl::installer::testing {

// ASSERT_EQ needs a function that returns void, and it leaves only this one: the caller goes on to
// its next step with the failure recorded.
void openssl(const std::vector<std::string>& arguments) {
    const ChildResult result = runChild("/usr/bin/openssl", arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
}

void makeAuthority(const std::filesystem::path& folder, const std::string& name) {
    const auto at = [&](const char* file) { return (folder / file).string(); };
    std::filesystem::create_directories(folder);
    // -x509 makes a self-signed certificate instead of a request, and -nodes leaves the key
    // unencrypted, so no passphrase is asked for.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
    // The address goes in as a subject alternative name of type IP, which is what TLS clients
    // match when they connect to an address.
    writeFile(folder / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
             "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile",
             at("server.ext")});
}

}  // namespace tl::installer::testing
