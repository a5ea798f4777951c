// Client certificates against the executable over real TLS, with certificates issued by the
// project's own script: who gets in, what each certificate allows through the library, and
// the health and metrics endpoints and the access log beside them.

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <velmora/velmora.hpp>
#include <velmora/version.hpp>

#include "wire/protocol.hpp"
#include "support/service_process.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace velmora::testing {
namespace {

// scripts/client-cert.sh CA_DIR USER TEAM...: the CA is made by the first call.
void issue(const std::string& caDir, const std::string& user, const std::vector<std::string>& teams = {}) {
    // The script's output is discarded, so only its exit status is checked. A nonzero status fails
    // the current test with the full command printed, and ASSERT_EQ returns from this helper
    // alone. Each team becomes one more quoted argument after the user, so issue(dir, "alice",
    // {"T"}) runs the script with CA_DIR, alice and T.
    std::string command = "bash '" VELMORA_SOURCE_DIR "/scripts/client-cert.sh' '" + caDir + "' '" + user + "'";
    for (const auto& team : teams) command += " '" + team + "'";
    command += " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A certificate of the CA in `caDir` with any subject, as the script would issue it but for
// the subject: CA_DIR/NAME.pem and CA_DIR/NAME-key.pem.
void issueWithSubject(const std::string& caDir, const std::string& name, const std::string& subject) {
    // The certificate and key paths follow the script's naming, CA_DIR/NAME.pem and
    // CA_DIR/NAME-key.pem, so clientFor can load these files like the issued ones.
    const std::string out = caDir + "/" + name;
    // The command reads ca.pem and ca-key.pem in caDir, so issue must already have created that
    // CA. It writes an extensions file for a client-auth end-entity certificate, makes an
    // unencrypted P-256 key and a request with the given subject, and signs it for two days. The
    // serial is the name's hash masked to 24 bits, written in decimal after "0x". Decimal digits
    // are valid hex, so a masked value of 1234567 becomes serial 0x1234567.
    const std::string command =
        "cd '" + caDir + "' && printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=clientAuth\\n' > '" + name + ".ext' && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + out + "-key.pem' -subj '" +
        subject + "' -out '" + name + ".csr' 2>/dev/null && "
        "openssl x509 -req -in '" + name + ".csr' -CA ca.pem -CAkey ca-key.pem -set_serial 0x" +
        std::to_string(std::hash<std::string>{}(name) & 0xFFFFFF) + " -days 2 -extfile '" + name + ".ext' -out '" +
        out + ".pem' 2>/dev/null";
    // Either openssl step failing stops the && chain, and the nonzero status fails the test.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The outcome of one HTTP GET. A transport failure shows as a CURLcode other than CURLE_OK. The
// status stays 0 when no HTTP response was read.
struct Got {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// This is the libcurl write callback, and it appends each chunk to the std::string passed as
// WRITEDATA. Returning size * count tells libcurl that every byte was taken. Any other return
// value aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A plain GET with verification on, as a monitoring system makes it.
Got get(const std::string& url, const std::string& caFile, const std::string& cert = "", const std::string& key = "") {
    // The body is collected into got.body, and the status and code are filled in after the
    // transfer.
    Got got;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty caFile leaves libcurl's default CA store in place, which the plain-HTTP test uses.
    // Peer and host verification are left at libcurl's defaults, which are on.
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // The client certificate and key are set only when given, so get(url, ca) makes a request with
    // no client certificate. The Handshake test uses that for its no-certificate case.
    if (!cert.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, cert.c_str());
    if (!key.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got.body);
    got.code = curl_easy_perform(easy);
    // The response code is read even when the transfer failed. It then stays 0, which tests print
    // beside a CURLcode failure.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup(easy);
    return got;
}

// The Prometheus text: each sample by its name and labels as written; every family declared
// by TYPE before its samples.
std::map<std::string, double> parseMetrics(const std::string& text) {
    // Samples are keyed by the name plus the label block exactly as written. An example key is
    // velmora_requests_total{operation="sendMessage",outcome="ok"}. A later duplicate line
    // overwrites an earlier one.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::istringstream lines(text);
    std::string line;
    // Names and label names may hold only lower-case letters and underscores, and label values may
    // not contain a quote. Group 2 is the whole optional {...} block and group 4 is the value.
    static const std::regex sample(R"(^([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (\S+)$)");
    static const std::regex type(R"(^# TYPE ([a-z_]+) (counter|gauge|histogram)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        // HELP lines are skipped without any check. Every other line must be either a TYPE
        // declaration or a sample.
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (std::regex_match(line, m, type)) {
            types[m[1]] = m[2];
            continue;
        }
        // A line that fails the pattern is reported, and the failed match leaves m empty, so the
        // next line skips it instead of reading empty groups.
        EXPECT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
        if (m.empty()) continue;
        std::string family = m[1];
        // A histogram's sample names carry a suffix its TYPE line lacks. The suffix is stripped
        // only while the name is still not a declared family.
        // velmora_request_duration_seconds_bucket becomes velmora_request_duration_seconds, which
        // must have been declared earlier in the text.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (!types.count(family) && family.size() > s.size() && family.ends_with(s)) {
                family.resize(family.size() - s.size());
            }
        }
        EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
        samples[m[1].str() + m[2].str()] = std::stod(m[4]);
    }
    return samples;
}

// One service process and one set of certificates serve every test of this fixture and of the two
// parameterised fixtures derived from it. Messages, values and presence left by one test stay
// visible to the next, so tests drain inboxes before they count on them.
class ClientCertificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ca_ = dir_->path() + "/ca";
        other_ = dir_->path() + "/other";
        issue(ca_, "alice", {"T"});
        issue(ca_, "bob", {"U"});
        issue(ca_, "monitor");
        issue(other_, "alice", {"T"});  // the right name from the wrong CA
        // Certificates of the right CA that name no single user.
        issueWithSubject(ca_, "two-names", "/CN=alice/CN=mallory/OU=T");
        issueWithSubject(ca_, "no-name", "/OU=T");
        std::ofstream(ca_ + "/empty.pem").flush();
        service_ = new ServiceProcess({"--listen", "127.0.0.1:0", "--data", dir_->path() + "/data", "--db",
                                       dir_->path() + "/velmora.db", "--client-ca", ca_ + "/ca.pem", "--access-log"});
        // origin_ stays empty if the service did not report an origin. SetUp turns that into a
        // per-test failure that shows the service's standard error.
        origin_ = service_->origin();
    }
    // The service is deleted before the directory that holds its data and database.
    static void TearDownTestSuite() {
        delete service_;
        delete dir_;
    }
    void SetUp() override { ASSERT_FALSE(origin_.empty()) << service_->standardError(); }

    // The service writes its own certificate into its data directory, and clients use that file to
    // verify the service.
    static std::string serviceCa() { return dir_->path() + "/data/cert.pem"; }
    // The certificate and key paths follow the script's CA_DIR/USER.pem and CA_DIR/USER-key.pem
    // convention.
    static std::shared_ptr<Velmora> clientFor(const std::string& caDir, const std::string& user) {
        return Velmora::create(
            ServiceConfig{origin_, serviceCa(), 20.0, caDir + "/" + user + ".pem", caDir + "/" + user + "-key.pem"});
    }
    static std::shared_ptr<Velmora> clientFor(const std::string& user) { return clientFor(ca_, user); }
    // The scrape is made by curl with the monitor certificate, which names no team, and not
    // through the client library. Failures are EXPECTs, so a failed scrape yields an empty map and
    // every lookup then reads 0.
    static std::map<std::string, double> metrics() {
        const Got got = get(origin_ + "/metrics", serviceCa(), ca_ + "/monitor.pem", ca_ + "/monitor-key.pem");
        EXPECT_EQ(got.code, CURLE_OK);
        EXPECT_EQ(got.status, 200);
        return parseMetrics(got.body);
    }
    // The key must match the service's label order, operation then outcome. A series the service
    // has not exported yet reads as 0 through operator[].
    static double requests(wire::Operation operation, const std::string& outcome) {
        return metrics()["velmora_requests_total{operation=\"" + std::string(wire::operationName(operation)) +
                         "\",outcome=\"" + outcome + "\"}"];
    }
    // Everything the service has answered or refused in a handshake.
    static double seen() {
        // Every velmora_requests_total series, whatever its labels, is summed with the handshake
        // failure counter. UnusableFiles compares two such sums around its calls, so it expects
        // the scrape between them to add nothing to these totals.
        double total = 0;
        for (const auto& [name, value] : metrics()) {
            if (name.rfind("velmora_requests_total", 0) == 0 || name == "velmora_tls_handshake_failures_total") {
                total += value;
            }
        }
        return total;
    }

    // These are statics so that SetUpTestSuite can fill them once for the whole suite. They are
    // owned raw pointers freed in TearDownTestSuite.
    static TempDir* dir_;
    static std::string ca_, other_, origin_;
    static ServiceProcess* service_;
};
TempDir* ClientCertificates::dir_ = nullptr;
std::string ClientCertificates::ca_, ClientCertificates::other_, ClientCertificates::origin_;
ServiceProcess* ClientCertificates::service_ = nullptr;

// alice's certificate names team T and bob's names team U. Each may act only as its own user and
// only within those teams.
TEST_F(ClientCertificates, EachCertificateActsOnlyAsItsUserWithinItsTeams) {
    const auto alice = clientFor("alice");
    const auto bob = clientFor("bob");
    // Both inboxes are drained first, because earlier tests on the shared service may have left
    // messages in them.
    alice->receiveMessageSync("alice");
    bob->receiveMessageSync("bob");

    EXPECT_TRUE(alice->sendMessageSync("alice", "bob", "from alice"));
    // bob may not send in alice's name.
    EXPECT_FALSE(bob->sendMessageSync("alice", "bob", "forged"));
    EXPECT_TRUE(alice->sendMessageSync("alice", "alice", "note to self"));
    // bob cannot read alice's inbox. The next lines show that the denied fetch left her message in
    // place.
    EXPECT_TRUE(bob->receiveMessageSync("alice").empty());  // not drained
    const auto aliceInbox = alice->receiveMessageSync("alice");
    ASSERT_EQ(aliceInbox.size(), 1u);
    EXPECT_EQ(aliceInbox.begin()->second, "note to self");
    const auto bobInbox = bob->receiveMessageSync("bob");
    ASSERT_EQ(bobInbox.size(), 1u);
    EXPECT_EQ(bobInbox.begin()->second, "from alice");

    EXPECT_TRUE(alice->writeSync("T", "g", "k", "alice's"));
    // bob's write to team T is refused, and his read of T returns an empty map, so alice's value
    // is not exposed to him.
    EXPECT_FALSE(bob->writeSync("T", "g", "k", "bob's"));
    EXPECT_TRUE(bob->readSync("T", "g", "k").empty());
    EXPECT_EQ(alice->readSync("T", "g", "k"), (StringMap{{"k", "alice's"}}));
    // The integer 2 is stored and read back as the text "2".
    EXPECT_TRUE(bob->writeSync("U", "g", "k", 2));
    EXPECT_EQ(bob->readSync("U", "g", "k"), (StringMap{{"k", "2"}}));

    // The arguments are team, app, refresh rate 3, user, status, list requested and not only
    // online users. The reply lists the team's users with their statuses.
    EXPECT_EQ(bob->status("U", "app", 3, "bob", "ON", true, false), (StringMap{{"bob", "ON"}}));
    // Reporting as alice, or in team T, is denied and returns an empty map. The repeat on the next
    // call still lists only bob, which shows the denied reports recorded nothing.
    EXPECT_TRUE(bob->status("U", "app", 3, "alice", "ON", true, false).empty());
    EXPECT_TRUE(bob->status("T", "app", 3, "bob", "ON", true, false).empty());
    EXPECT_EQ(bob->status("U", "app", 3, "bob", "ON", true, false), (StringMap{{"bob", "ON"}}));
}

// A certificate of the right CA that names two users, or none, gets through the handshake but
// may act as nobody: every operation is denied, and nothing is changed.
TEST_F(ClientCertificates, ACertificateWithTwoCommonNamesOrNoneIsDeniedEveryOperation) {
    // alice's inbox is drained so that the final check sees only messages forged by the two
    // certificates.
    const auto alice = clientFor("alice");
    alice->receiveMessageSync("alice");
    for (const char* name : {"two-names", "no-name"}) {
        SCOPED_TRACE(name);
        // The files two-names.pem and no-name.pem were issued by the right CA, so the handshake
        // succeeds and the refusal comes from the service.
        const auto client = clientFor(name);
        const auto sent = client->sendMessage("alice", "alice", "forged");
        ASSERT_FALSE(sent);
        // An answer, past the handshake: a refusal marked as a denial, with the service's reason.
        EXPECT_EQ(sent.error().code, Errc::denied) << sent.error().message;
        // A denial arrives as HTTP 500, not as a 4xx status. The error's message must contain the
        // reason the service gave.
        EXPECT_EQ(sent.error().httpStatus, 500);
        EXPECT_FALSE(sent.error().reason.empty());
        EXPECT_NE(sent.error().message.find(sent.error().reason), std::string::npos);
        EXPECT_EQ(client->receiveMessage("alice").error().code, Errc::denied);
        // The written key is the certificate's name, so the reads of alice after the loop would
        // find any write that got through.
        EXPECT_EQ(client->write("T", "g", name, 1).error().code, Errc::denied);
        EXPECT_EQ(client->read("T", "g", "k").error().code, Errc::denied);
        EXPECT_EQ(client->refreshStatus("T", "app", 3, "alice", "ON", true, false).error().code, Errc::denied);
    }
    EXPECT_TRUE(alice->receiveMessageSync("alice").empty());
    EXPECT_TRUE(alice->readSync("T", "g", "two-names").empty());
    EXPECT_TRUE(alice->readSync("T", "g", "no-name").empty());
}

// The non-blocking calls of both clients share one connection pool in this process: a
// connection (or TLS session) made with alice's certificate must never carry bob's call.
TEST_F(ClientCertificates, ClientsWithDifferentCertificatesNeverShareAConnection) {
    // Both clients make asynchronous calls in this process. Each of the three rounds gives earlier
    // connections a chance to be reused.
    const auto alice = clientFor("alice");
    const auto bob = clientFor("bob");
    alice->receiveMessageSync("alice");
    for (int round = 0; round < 3; ++round) {
        Counter sent;
        // The callback adds 1 on success and 1000 on failure. A value of exactly 1 therefore means
        // one successful send.
        ASSERT_TRUE(alice->sendMessageAsync("alice", "alice", "kept " + std::to_string(round),
                                            [&](bool ok) { sent.add(ok ? 1 : 1000); }));
        ASSERT_TRUE(sent.waitFor(1));
        ASSERT_EQ(sent.value(), 1);
        const auto receive = wire::Operation::receiveMessage;
        // The test counts every answered receiveMessage, allowed or denied, so it can wait for
        // bob's request to be answered whatever the outcome.
        const double before = requests(receive, "denied") + requests(receive, "ok");
        const double deniedBefore = requests(receive, "denied");
        Counter bobGot;
        // bob asks for alice's inbox. Carried on a connection made with alice's certificate, the
        // request would count as ok and take her message.
        ASSERT_TRUE(bob->receiveMessageAsync("alice", [&](const JsonValue&) { bobGot.add(); }));
        ASSERT_TRUE(waitUntil([&] {
            return requests(receive, "denied") + requests(receive, "ok") > before;
        }));
        // Exactly one more denial, together with alice still finding her message on the next line,
        // shows that bob's request went out under bob's certificate.
        EXPECT_EQ(requests(receive, "denied"), deniedBefore + 1);
        EXPECT_EQ(alice->receiveMessageSync("alice").size(), 1u) << "round " << round;
        EXPECT_EQ(bobGot.value(), 0);
    }
}

// Each entry describes a client that the handshake must refuse, and its name becomes the test's
// suffix.
struct Refused {
    const char* name;
    const char* caDir;  // "" for no certificate
    const char* user;
};

class Handshake : public ClientCertificates, public ::testing::WithParamInterface<Refused> {};

TEST_P(Handshake, RefusesClientsWithoutACertificateOfTheCa) {
    const auto& c = GetParam();
    // "ca" selects the suite's CA and any other value selects the second CA. The result goes
    // unused when caDir is empty.
    const std::string caDir = std::string(c.caDir) == "ca" ? ca_ : other_;
    // A ServiceConfig with only origin, service CA and the third value sends no client
    // certificate.
    const auto stranger = std::string(c.caDir).empty()
                              ? Velmora::create(ServiceConfig{origin_, serviceCa(), 20.0})
                              : clientFor(caDir, c.user);
    const double failures = metrics()["velmora_tls_handshake_failures_total"];
    const auto send = wire::Operation::sendMessage;
    // Answered sends, ok or denied, are counted before and after, so any send that got past the
    // handshake would show.
    const double answered = requests(send, "ok") + requests(send, "denied");
    // The outcome is a TLS failure that says what to do about the certificate.
    const auto outcome = stranger->sendMessage("alice", "alice", "stranger");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, Errc::tls) << outcome.error().message;
    // The error must name both the library setting and the command-line option for a client
    // certificate. The wording differs between a certificate that was missing and one that was
    // refused.
    EXPECT_NE(outcome.error().message.find("ServiceConfig::clientCertificate"), std::string::npos)
        << outcome.error().message;
    EXPECT_NE(outcome.error().message.find("--cert"), std::string::npos);
    EXPECT_NE(outcome.error().message.find(std::string(c.caDir).empty() ? "none was sent" : "refused the client"),
              std::string::npos)
        << outcome.error().message;
    // The blocking calls fail the same way. A refused receive returns an empty map and not an
    // error.
    EXPECT_FALSE(stranger->sendMessageSync("alice", "alice", "stranger"));
    EXPECT_TRUE(stranger->receiveMessageSync("alice").empty());
    EXPECT_EQ(requests(send, "ok") + requests(send, "denied"), answered);
    // Counted once the service's side of the handshake ends, which may be after the client's.
    EXPECT_TRUE(waitUntil([&] { return metrics()["velmora_tls_handshake_failures_total"] > failures; }));
    // Monitoring needs a certificate too.
    const std::string cert = std::string(c.caDir).empty() ? "" : caDir + "/" + c.user + ".pem";
    // curl presents the same certificate, or none, so the health endpoint is held to the same
    // check as the operations.
    const std::string key = std::string(c.caDir).empty() ? "" : caDir + "/" + c.user + "-key.pem";
    const Got health = get(origin_ + "/healthz", serviceCa(), cert, key);
    // The refusal may come as a failed transfer or as a non-200 status, and the test requires
    // both.
    EXPECT_NE(health.code, CURLE_OK) << health.status;
    EXPECT_NE(health.status, 200);
}

// The refusals a client can act on, each from a service made to give it: a full quota, and a
// store that cannot write (its database held locked by another process past the service's
// busy timeout).
TEST(Refusals, AFullQuotaAndABusyStoreHaveTheirCodesAndTheServicesReasons) {
    // This service has no --client-ca, so clients need no certificate. It still serves TLS, so the
    // client verifies it with data/cert.pem, and its team quota is 2000.
    const TempDir dir;
    const std::string db = dir.path() + "/velmora.db";
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.path() + "/data", "--db", db, "--team-quota",
                            "2000"});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty()) << service.standardError();
    const auto client = Velmora::create(ServiceConfig{origin, dir.path() + "/data/cert.pem", 30.0});
    // The write is repeated only to print the error message if the first call failed.
    ASSERT_TRUE(client->write("T", "g", "small", 1)) << client->write("T", "g", "small", 1).error().message;
    // A 4000-character value cannot fit in team T's 2000 quota.
    const auto full = client->write("T", "g", "large", std::string(4000, 'x'));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, Errc::quotaExceeded) << full.error().message;
    EXPECT_NE(full.error().reason.find("quota"), std::string::npos) << full.error().reason;

    sqlite3* holder = nullptr;
    // A second connection opened by the test itself takes an exclusive transaction on the
    // service's database file, so the service's next write waits and then fails.
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto busy = client->write("T", "g", "small", 2);
    // The lock is released before any ASSERT can return early, so the final write on the last line
    // can succeed.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, Errc::unavailable) << busy.error().message;
    EXPECT_FALSE(busy.error().reason.empty());
    EXPECT_TRUE(client->write("T", "g", "small", 3));
}

// The parameter's name becomes the test suffix, so it must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, Handshake,
                         ::testing::Values(Refused{"no_certificate", "", ""},
                                           Refused{"certificate_of_another_ca", "other", "alice"}),
                         [](const auto& info) { return std::string(info.param.name); });

// certificate and key are file names under the suite's CA directory. An empty certificate name
// means the client sends a key without a certificate.
struct Unusable {
    const char* name;
    const char* certificate;  // relative to the CA folder; "" for none
    const char* key;
};

class UnusableFiles : public ClientCertificates, public ::testing::WithParamInterface<Unusable> {};

// The library refuses to call with a certificate or key it cannot read: nothing is sent.
TEST_P(UnusableFiles, FailTheCallBeforeAnythingIsSent) {
    const auto& c = GetParam();
    // Empty names stay empty, so ServiceConfig gets no path. Other names are resolved inside the
    // suite's CA directory.
    auto path = [](const char* name) { return std::string(name).empty() ? std::string() : ca_ + "/" + name; };
    const auto client = Velmora::create(ServiceConfig{origin_, serviceCa(), 20.0, path(c.certificate), path(c.key)});
    // seen() totals every answered request and every handshake failure, so an unchanged total
    // after the calls shows nothing reached the service.
    const double before = seen();
    EXPECT_FALSE(client->sendMessageSync("alice", "alice", "never"));
    Counter called;
    // The asynchronous call must refuse at once and never run its callback.
    EXPECT_FALSE(client->sendMessageAsync("alice", "alice", "never", [&](bool) { called.add(); }));
    EXPECT_EQ(seen(), before);
    EXPECT_EQ(called.value(), 0);
}

// "." is the CA directory itself, so the key path names a directory and not a file.
INSTANTIATE_TEST_SUITE_P(Table, UnusableFiles,
                         ::testing::Values(Unusable{"missing_certificate", "nobody.pem", "alice-key.pem"},
                                           Unusable{"missing_key", "alice.pem", "nobody-key.pem"},
                                           Unusable{"unreadable_key", "alice.pem", "."},
                                           Unusable{"empty_certificate", "empty.pem", "alice-key.pem"},
                                           Unusable{"key_without_certificate", "", "alice-key.pem"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientCertificates, HealthAndMetricsAnswerAndCountRequests) {
    const std::string cert = ca_ + "/monitor.pem";
    const std::string key = ca_ + "/monitor-key.pem";
    // The monitor certificate belongs to the right CA but names no team, and that is enough for
    // the health and metrics endpoints.
    const Got health = get(origin_ + "/healthz", serviceCa(), cert, key);
    EXPECT_EQ(health.code, CURLE_OK);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");

    const auto alice = clientFor("alice");
    alice->receiveMessageSync("alice");
    // Each before value is subtracted from its after value, because the shared service has counted
    // earlier tests' requests.
    auto before = metrics();
    EXPECT_EQ(before["velmora_messages_waiting"] >= 0, true);
    // An absent gauge would read 0 here, so this also checks that velmora_store_up is exported.
    EXPECT_EQ(before["velmora_store_up"], 1);
    EXPECT_TRUE(alice->sendMessageSync("alice", "alice", "one"));
    EXPECT_TRUE(alice->sendMessageSync("alice", "alice", "two"));
    // alice sending in bob's name is denied, which adds one denied sample next to the two
    // successes.
    EXPECT_FALSE(alice->sendMessageSync("bob", "alice", "forged"));
    auto after = metrics();
    // The label block is left open so that the same prefix serves requests_total, which adds the
    // outcome label, and the histogram series, which close it with "}".
    const std::string send = "{operation=\"sendMessage\"";
    EXPECT_EQ(after["velmora_requests_total" + send + ",outcome=\"ok\"}"] -
                  before["velmora_requests_total" + send + ",outcome=\"ok\"}"],
              2);
    EXPECT_EQ(after["velmora_requests_total" + send + ",outcome=\"denied\"}"] -
                  before["velmora_requests_total" + send + ",outcome=\"denied\"}"],
              1);
    // The duration count is 3 because the denied request is timed along with the two that
    // succeeded.
    EXPECT_EQ(after["velmora_request_duration_seconds_count" + send + "}"] -
                  before["velmora_request_duration_seconds_count" + send + "}"],
              3);
    EXPECT_GT(after["velmora_request_duration_seconds_sum" + send + "}"],
              before["velmora_request_duration_seconds_sum" + send + "}"]);
    // The two messages alice sent to herself are waiting. The drain at the end brings the gauge
    // back to its earlier value.
    EXPECT_EQ(after["velmora_messages_waiting"] - before["velmora_messages_waiting"], 2);
    EXPECT_GE(after["velmora_open_connections"], 1);  // the scrape's own, at least
    // Buckets are cumulative and end with all of them.
    double previous = 0;
    // The +Inf bucket of the sendMessage histogram must equal its count.
    for (const auto& [name, value] : after) {
        if (name.rfind("velmora_request_duration_seconds_bucket" + send, 0) != 0) continue;
        if (name.find("+Inf") == std::string::npos) continue;
        EXPECT_EQ(value, after["velmora_request_duration_seconds_count" + send + "}"]);
    }
    // The bounds are listed in ascending order, so each bucket must be at least the one before it.
    // A missing bucket reads 0 and fails once an earlier one is above 0.
    for (const char* le : {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",
                           "2.5", "5", "10", "+Inf"}) {
        const double bucket = after["velmora_request_duration_seconds_bucket" + send + ",le=\"" + le + "\"}"];
        EXPECT_GE(bucket, previous) << le;
        previous = bucket;
    }
    EXPECT_EQ(alice->receiveMessageSync("alice").size(), 2u);
    EXPECT_EQ(metrics()["velmora_messages_waiting"], before["velmora_messages_waiting"]);
}

TEST_F(ClientCertificates, AccessLogNamesUserOperationAndStatusButNoContent) {
    const auto bob = clientFor("bob");
    // Each of the three contents carries a distinctive prefix, so the log can be searched for them
    // afterwards.
    EXPECT_TRUE(bob->sendMessageSync("bob", "bob", "secret-text-4711"));
    EXPECT_TRUE(bob->writeSync("U", "g", "k", "secret-value-4712"));
    EXPECT_FALSE(bob->writeSync("T", "g", "k", "secret-value-4713"));
    // The receive is the last call. The test waits for its access line, then checks the lines of
    // the earlier calls.
    bob->receiveMessageSync("bob");
    std::string log;
    ASSERT_TRUE(waitUntil([&] {
        log = service_->standardError();
        return log.find("user=\"bob\" operation=receiveMessage status=200") != std::string::npos;
    })) << log;
    // A denied write is logged with status 500, outcome denied, the client address, the user and
    // the time taken.
    const std::regex line(
        R"(velmora-service: access client=127\.0\.0\.1 user="bob" operation=write status=500 outcome=denied seconds=[0-9.]+)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_NE(log.find("user=\"bob\" operation=sendMessage status=200 outcome=ok"), std::string::npos);
    // The two prefixes cover all three contents sent, including the value of the denied write.
    for (const char* secret : {"secret-text", "secret-value"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// Without client certificates the endpoints are open like the operations, and nothing is
// logged unless asked.
TEST(ServiceEndpoints, PlainServiceAnswersHealthAndMetricsAndLogsNothingByDefault) {
    // Plain HTTP with an in-memory database and a fresh process, so counters and gauges start from
    // zero and the values below are exact.
    ServiceProcess service({"--listen", "127.0.0.1:0", "--http", "--db", ":memory:"});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty());
    const auto client = Velmora::create(ServiceConfig{origin, "", 20.0});
    EXPECT_TRUE(client->sendMessageSync("a", "b", "hi"));
    const Got health = get(origin + "/healthz", "");
    EXPECT_EQ(health.status, 200);
    const Got scraped = get(origin + "/metrics", "");
    EXPECT_EQ(scraped.status, 200);
    auto samples = parseMetrics(scraped.body);
    EXPECT_EQ(samples["velmora_requests_total{operation=\"sendMessage\",outcome=\"ok\"}"], 1);
    EXPECT_EQ(samples["velmora_messages_waiting"], 1);
    // The build and the process, as Prometheus clients name them.
    EXPECT_EQ(samples.count("velmora_build_info{version=\"" VELMORA_VERSION_STRING "\",sqlite=\"" +
                            std::string(sqlite3_libversion()) + "\",openssl=\"" + OpenSSL_version(OPENSSL_VERSION) +
                            "\"}"),
              1u);
    // The start time must fall within the last ten minutes and must not be more than a second in
    // the future.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(samples["process_start_time_seconds"], now - 600);
    EXPECT_LE(samples["process_start_time_seconds"], now + 1);
    EXPECT_GT(samples["process_resident_memory_bytes"], 1024 * 1024);
    EXPECT_GE(samples["process_open_fds"], 3);  // at least the listener, the database, this scrape
    EXPECT_GE(samples["process_max_fds"], samples["process_open_fds"]);
    // An unknown path gets 404 and is counted as operation "other" with outcome "refused".
    EXPECT_EQ(get(origin + "/nothing", "").status, 404);
    EXPECT_EQ(parseMetrics(get(origin + "/metrics", "").body)["velmora_requests_total{operation=\"other\",outcome=\"refused\"}"], 1);
    // SIGTERM must end the service with exit status 0.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    // Only the start-up hint for the velmora command; no request is logged.
    EXPECT_EQ(service.standardError().find("access"), std::string::npos) << service.standardError();
    EXPECT_NE(service.standardError().find("export VELMORA_ORIGIN="), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
