// The options and libcurl callbacks of every transfer, and the log of a driver's
// connections that the silence clock and the retry decision ask about.

#include "transport/transfer.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "platform/socket_facts.hpp"
#include "transport/tls_sessions.hpp"

namespace velmora::detail {

namespace {

using Clock = SilenceClock::Clock;

constexpr curl_off_t kProgressBodyBytes = 64 * 1024;  // larger bodies report upload progress

// Every code not listed is a failure of the exchange itself: `transport`.
constexpr std::pair<CURLcode, Errc> kErrcOfCode[] = {
    {CURLE_URL_MALFORMAT, Errc::invalidOrigin},
    {CURLE_UNSUPPORTED_PROTOCOL, Errc::invalidOrigin},
    {CURLE_COULDNT_RESOLVE_HOST, Errc::resolve},
    {CURLE_COULDNT_RESOLVE_PROXY, Errc::resolve},
    {CURLE_COULDNT_CONNECT, Errc::connect},
    {CURLE_PROXY, Errc::connect},
    {CURLE_INTERFACE_FAILED, Errc::connect},
    {CURLE_OPERATION_TIMEDOUT, Errc::timeout},
    {CURLE_SSL_CONNECT_ERROR, Errc::tls},
    {CURLE_PEER_FAILED_VERIFICATION, Errc::tls},
    {CURLE_SSL_CERTPROBLEM, Errc::tls},
    {CURLE_SSL_CIPHER, Errc::tls},
    {CURLE_SSL_CACERT_BADFILE, Errc::tls},
    {CURLE_SSL_CRL_BADFILE, Errc::tls},
    {CURLE_SSL_ISSUER_ERROR, Errc::tls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Errc::tls},
    {CURLE_SSL_INVALIDCERTSTATUS, Errc::tls},
    {CURLE_SSL_ENGINE_NOTFOUND, Errc::tls},
    {CURLE_SSL_ENGINE_SETFAILED, Errc::tls},
    {CURLE_SSL_ENGINE_INITFAILED, Errc::tls},
    {CURLE_SSL_SHUTDOWN_FAILED, Errc::tls},
    {CURLE_SSL_CLIENTCERT, Errc::tls},
    {CURLE_USE_SSL_FAILED, Errc::tls},
    {CURLE_FILESIZE_EXCEEDED, Errc::replyTooLarge},
};

bool mentions(const std::string& text, std::string_view words) { return text.find(words) != std::string::npos; }

// What libcurl's text leaves out, and what to check for the failures people meet first.
std::string hintFor(CURLcode code, const std::string& text, long verifyResult, long osErrno) {
    std::string hint;
    // libcurl says only that it could not connect; the system says why (refused, no route).
    if (code == CURLE_COULDNT_CONNECT && osErrno != 0) {
        const std::string reason = std::strerror(static_cast<int>(osErrno));
        if (!mentions(text, reason)) hint += " (" + reason + ")";
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        // With OpenSSL libcurl's text carries the verification result; name it where not.
        if (verifyResult != 0 && !mentions(text, "certificate")) {
            hint += " (certificate verification result " + std::to_string(verifyResult) + ")";
        }
        if (mentions(text, "issuer") || mentions(text, "self-signed") || mentions(text, "self signed")) {
            hint += "; is the service's CA in ServiceConfig::caFile?";
        }
    }
    if (code == CURLE_SSL_CONNECT_ERROR && mentions(text, "wrong version number")) {
        hint += "; the service may not speak TLS on this port (plain http://?)";
    }
    return hint;
}

// A service that asks for a client certificate ends the handshake with an alert when it got
// none or does not accept the one sent. With TLS 1.3 the alert comes after the client's side
// of the handshake, while the reply is awaited, so libcurl reports it as a failure to
// receive; either way it is a TLS failure, with directions. Empty for any other text.
std::string clientCertificateHint(const std::string& text) {
    if (mentions(text, "alert certificate required")) {
        return "; the service asks for a client certificate and none was sent: set "
               "ServiceConfig::clientCertificate and clientKey (velmora command: --cert and --key)";
    }
    for (const char* alert : {"alert unknown ca", "alert bad certificate", "alert certificate unknown",
                              "alert certificate expired", "alert certificate revoked",
                              "alert unsupported certificate", "alert access denied"}) {
        if (mentions(text, alert)) {
            return "; the service refused the client certificate sent (ServiceConfig::clientCertificate and "
                   "clientKey; velmora command: --cert and --key): is it issued by a CA the service trusts, "
                   "valid now and not revoked?";
        }
    }
    return {};
}

// The one header the library adds. "Expect:" with no value stops libcurl from waiting for
// a 100 Continue that services of this kind never send.
curl_slist* requestHeaders() {
    static curl_slist* const headers = [] {
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        return curl_slist_append(list, "Expect:");
    }();
    return headers;
}

// Appends a piece of a reply, within the cap; false when the reply is too large or memory
// runs out, which ends the exchange without data. The buffer doubles in powers of two up
// to the cap (itself a power of two), so a reply never holds more than the cap, not even
// while its buffer moves: the string's own growth would reach nearly twice the cap.
bool appendReply(Transfer& t, const char* data, std::size_t n) noexcept {
    static_assert(std::has_single_bit(kMaxReplyBytes));
    const std::size_t size = t.reply.size() + n;
    if (size > kMaxReplyBytes) {
        t.overCap = true;
        return false;
    }
    try {
        if (size > t.reply.capacity()) t.reply.reserve(std::bit_ceil(size));
        t.reply.append(data, n);
    } catch (...) {
        return false;
    }
    return true;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!appendReply(t, data, n)) return CURL_WRITEFUNC_ERROR;
    SilenceClock::touch(t);
    return n;
}

std::size_t onHeader(char*, std::size_t size, std::size_t count, void* user) {
    SilenceClock::touch(*static_cast<Transfer*>(user));
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (ulnow != t.uploaded) {
        t.uploaded = ulnow;
        SilenceClock::touch(t);
    }
    return 0;
}

// Before each request libcurl sends for the transfer. libcurl sends a request once more by
// itself when a reused connection ended without a byte of reply, whether or not the service
// had read it; the service's operations are not idempotent, so that second request goes
// only where the service cannot have read the first: its end of the connection was reset
// with the request unread, or the connection is still open (a stream the server refused).
// The TLS version of the connection a request is about to go out on; null without TLS.
const char* tlsVersionOf(CURL* easy) {
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
        info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
        return nullptr;
    }
    return SSL_get_version(static_cast<const SSL*>(info->internals));
}

int onRequest(void* user, char*, char*, int, int localPort) {
    auto& t = *static_cast<Transfer*>(user);
    if (++t.requestsStarted > 1) {
        const bool unread = t.requestsStarted == 2 && t.connections != nullptr &&
                            (t.connections->takeReset(t.localPort) || t.connections->isOpen(t.localPort));
        if (!unread) return CURL_PREREQFUNC_ABORT;
    }
    t.localPort = localPort;
    if (t.observed && t.easy != nullptr) t.tlsVersion = tlsVersionOf(t.easy);
    if (t.onConnected != nullptr) t.onConnected(t);
    return CURL_PREREQFUNC_OK;
}

int onSocketOpened(void* user, curl_socket_t fd, curlsocktype) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.onOpening != nullptr && !t.onOpening(t)) return CURL_SOCKOPT_ERROR;
    if (t.connections != nullptr) t.connections->opened(fd);
    return CURL_SOCKOPT_OK;
}

int onSocketClosing(void* user, curl_socket_t fd) {
    static_cast<ConnectionLog*>(user)->closing(fd);
    return closeSocket(fd);
}

}  // namespace

void ConnectionLog::opened(curl_socket_t fd) {
    // Its local port is known once it has connected; looked up when first asked for.
    unnamed_.push_back(fd);
}

void ConnectionLog::closing(curl_socket_t fd) {
    std::erase(unnamed_, fd);
    const long port = localPortOf(fd);
    const auto it = byPort_.find(port);
    if (it != byPort_.end() && it->second == fd) byPort_.erase(it);
    // (A socket that never connected has port 0.)
    if (port > 0 && endedByReset(fd)) resetPorts_.push_back(port);
    // Only the latest few matter: a retry asks right after its connection closed.
    if (resetPorts_.size() > 64) resetPorts_.erase(resetPorts_.begin());
}

curl_socket_t ConnectionLog::socketAt(long localPort) {
    if (const auto it = byPort_.find(localPort); it != byPort_.end()) return it->second;
    for (auto it = unnamed_.begin(); it != unnamed_.end(); ++it) {
        const long port = localPortOf(*it);
        if (port <= 0) continue;  // not connected yet
        byPort_[port] = *it;
        const curl_socket_t fd = *it;
        unnamed_.erase(it);
        if (port == localPort) return fd;
        return socketAt(localPort);
    }
    return CURL_SOCKET_BAD;
}

std::optional<Clock::time_point> ConnectionLog::lastReceived(long localPort) {
    const curl_socket_t fd = socketAt(localPort);
    if (fd == CURL_SOCKET_BAD) return std::nullopt;
    const auto since = sinceDataReceived(fd);
    if (!since) return std::nullopt;
    return Clock::now() - *since;
}

bool ConnectionLog::takeReset(long localPort) {
    const auto it = std::find(resetPorts_.begin(), resetPorts_.end(), localPort);
    if (it == resetPorts_.end()) return false;
    resetPorts_.erase(it);
    return true;
}

bool ConnectionLog::isOpen(long localPort) { return socketAt(localPort) != CURL_SOCKET_BAD; }

void Transfer::reset(ConnectionLog& log) noexcept {
    reply.clear();
    uploaded = 0;
    requestsStarted = 0;
    localPort = -1;
    connections = &log;
    overCap = false;
}

void configureTransfer(CURL* easy, const Target& t, CURLSH* share, ConnectionLog& connections) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    // Verification stays on; a CA file adds trust for a private service.
    if (!t.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, t.caFile.c_str());
    if (!t.clientCertificate.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSLCERT, t.clientCertificate.c_str());
        curl_easy_setopt(easy, CURLOPT_SSLKEY, t.clientKey.empty() ? nullptr : t.clientKey.c_str());
        // Without a passphrase OpenSSL asks for one on the terminal and waits: an encrypted
        // key must fail the call instead.
        curl_easy_setopt(easy, CURLOPT_KEYPASSWD, "");
    }
    keepSessionsResumable(easy);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onRequest);
    // A connection reports to the log of the handle that opened it, for as long as it lives;
    // the transfer that opens it is told first.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &connections);
}

bool sameTrust(const Target& a, const Target& b) noexcept {
    return a.caFile == b.caFile && a.clientCertificate == b.clientCertificate && a.clientKey == b.clientKey;
}

void bindTransfer(CURL* easy, Transfer& t, const std::string& url, const std::string& body, bool observed) {
    t.easy = easy;
    t.observed = observed;
    t.tlsVersion = nullptr;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
    if (t.errorText != nullptr) t.errorText[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    // A large body may take longer than the timeout to upload while still moving.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, static_cast<curl_off_t>(body.size()) > kProgressBodyBytes ? 0L : 1L);
}

void unbindTransfer(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
}

Errc errcOf(CURLcode code) noexcept {
    for (const auto& [c, errc] : kErrcOfCode) {
        if (c == code) return errc;
    }
    return Errc::transport;
}

namespace {

const char* httpVersionName(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
        case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
        case CURL_HTTP_VERSION_2_0: return "HTTP/2";
        case CURL_HTTP_VERSION_3: return "HTTP/3";
        default: return "";
    }
}

void describeExchange(CURL* easy, const Transfer& t, ExchangeReport& report) {
    report.method = "POST";
    const char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) report.url = url;
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) report.httpVersion = httpVersionName(version);
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) report.httpStatus = static_cast<int>(status);
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_off_t firstByte = 0;
    curl_off_t total = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) report.bytesSent = static_cast<std::uint64_t>(sent);
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK) {
        report.bytesReceived = static_cast<std::uint64_t>(received);
    }
    if (curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK) {
        report.timeToFirstByte = std::chrono::microseconds(firstByte);
    }
    if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total) == CURLE_OK) report.totalTime = std::chrono::microseconds(total);
    const char* address = nullptr;
    report.connected = curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr &&
                       address[0] != '\0';
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    report.connectionReused = report.connected && connects == 0;
    report.tlsVersion = t.tlsVersion != nullptr ? t.tlsVersion : "";
}

}  // namespace

void readEnd(CURL* easy, const Transfer& t, CURLcode code, ExchangeEnd& end) {
    end.requestSent = t.requestsStarted > 0;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) end.httpStatus = status;
    if (t.observed) {
        describeExchange(easy, t, end.report);
        end.reported = true;
    }
    if (code == CURLE_OK) return;
    // The write callback refuses a reply past the cap with a write error.
    if (t.overCap) code = CURLE_FILESIZE_EXCEEDED;
    const bool described = t.errorText != nullptr && t.errorText[0] != '\0';
    end.failed = true;
    end.failure = errcOf(code);
    end.reason = described ? t.errorText : curl_easy_strerror(code);
    long verifyResult = 0;
    long osErrno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK) verifyResult = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
    end.hint = hintFor(code, end.reason, verifyResult, osErrno);
    if (std::string certificate = clientCertificateHint(end.reason); !certificate.empty()) {
        end.failure = Errc::tls;
        end.hint = std::move(certificate);
    }
}

void endUnsent(ExchangeEnd& end, CURLcode code) {
    if (code == CURLE_OK) return;
    end.failed = true;
    end.failure = errcOf(code);
    end.reason = curl_easy_strerror(code);
}

void endByBound(ExchangeEnd& end, Errc why) {
    end.failed = true;
    end.failure = why;
    end.reason = why == Errc::deadline ? "the call's deadline passed" : "the call was cancelled";
    end.hint.clear();
}

bool renewFromConnection(SilenceClock& clock, Transfer& t) {
    // libcurl reports a reply's head line by line: bytes of a line still arriving show only
    // in the connection, which the kernel counts.
    if (t.connections == nullptr || t.localPort < 0) return false;
    // The kernel counts in ticks of a few milliseconds: only later by more than that counts.
    const auto received = t.connections->lastReceived(t.localPort);
    if (!received || *received <= t.lastActivity + std::chrono::milliseconds(10)) return false;
    clock.renew(t, *received);
    return true;
}

int pollMs(std::chrono::nanoseconds remaining) {
    if (remaining <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

long connectionsMade(CURL* easy) {
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects;
}

}  // namespace velmora::detail
