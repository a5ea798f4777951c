// Reading a client's configuration into its target: what makes it unusable, and why.

#include <fstream>
#include <string>

#include <velmora/velmora.hpp>

#include "client/service_call.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A client certificate or key that cannot be read is found when the target is made, so
// calls fail before anything is sent, and the reason names the file.
TEST(Target, AClientCertificateOrKeyThatCannotBeReadMakesItInvalidWithTheReason) {
    testing::TempDir dir;
    const auto certs = testing::Certificates::make(dir.path());
    const std::string empty = dir.path() + "/empty.pem";
    { std::ofstream touch(empty); }
    const std::string missing = dir.path() + "/missing.pem";
    const struct {
        const char* name;
        std::string cert, key;
        const char* reason;  // nullptr: valid
    } cases[] = {
        {"both readable", certs.certFile, certs.keyFile, nullptr},
        {"key inside the certificate's file", certs.certFile, "", nullptr},
        {"certificate missing", missing, certs.keyFile, "cannot read the client certificate"},
        {"key missing", certs.certFile, missing, "cannot read the client key"},
        {"certificate empty", empty, certs.keyFile, "is empty"},
        {"key a folder", certs.certFile, dir.path(), "cannot read the client key"},
        {"key without certificate", "", certs.keyFile, "without its certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceConfig config{"https://127.0.0.1:1", "", 10.0};
        config.clientCertificate = c.cert;
        config.clientKey = c.key;
        const auto target = detail::serviceTarget(config);
        EXPECT_EQ(target->valid, c.reason == nullptr);
        if (c.reason == nullptr) continue;
        EXPECT_NE(target->problem.find(c.reason), std::string::npos) << target->problem;
        // An outcome call tells it as an invalid argument with the same reason.
        const auto outcome = Velmora::create(config)->write("t", "g", "k", 1);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, Errc::invalidArgument);
        EXPECT_NE(outcome.error().message.find(c.reason), std::string::npos) << outcome.error().message;
    }
}


}  // namespace
}  // namespace velmora
