// Reading a ServiceConfig into a Target: the origin checked and normalised, the endpoint
// URLs, the trust and the silence timeout.

#include "transport/target.hpp"

#include <cctype>
#include <cmath>

#include <curl/curl.h>

#include "platform/files.hpp"

#ifndef VELMORA_SERVICE_ORIGIN
// Used only when the build defines no origin of its own; builtInOrigin returns whichever text was
// compiled in.
#define VELMORA_SERVICE_ORIGIN "https://localhost:8443"
#endif

namespace velmora::detail {

std::string_view builtInOrigin() noexcept { return VELMORA_SERVICE_ORIGIN; }

std::string normaliseOrigin(std::string_view origin) {
    std::string text(origin);
    while (!text.empty() && text.back() == '/') text.pop_back();
    const bool https = text.rfind("https://", 0) == 0;
    const bool http = text.rfind("http://", 0) == 0;
    if (!https && !http) return {};
    const std::size_t hostStart = https ? 8 : 7;
    if (text.size() <= hostStart || text[hostStart] == '/') return {};  // no host
    for (char c : text) {
        // No whitespace, controls, queries, fragments or user info: an origin is a place.
        const auto u = static_cast<unsigned char>(c);
        // The loop covers the whole text, path prefix included, not only the host.
        if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') return {};
    }
    CURLU* url = curl_url();
    if (url == nullptr) return {};
    bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    char* host = nullptr;
    if (ok) ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
    curl_url_cleanup(url);
    return ok ? text : std::string{};
}

namespace {

std::string hostKeyOf(const std::string& origin) {
    std::string key;
    CURLU* url = curl_url();
    if (url == nullptr) return origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        key = std::string(scheme) + "://" + host + ":" + port;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
        key = origin;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return key;
}

// Checked when the client is made, so that a missing or unreadable file fails each call
// before anything is sent rather than in the middle of a handshake.
std::string unreadable(const std::string& path, const char* what) {
    const std::string why = whyUnreadable(path);
    if (why.empty()) return {};
    return std::string("cannot read the ") + what + " " + path + ": " + why;
}

}  // namespace

// An invalid target is still returned, with problem set. The checks run in order, and each later
// one is skipped once valid is false, so problem names only the first failure.
std::shared_ptr<const Target> Target::make(const ServiceConfig& config, std::span<const std::string_view> paths) {
    auto t = std::make_shared<Target>();
    const std::string origin = normaliseOrigin(config.origin);
    t->valid = !origin.empty();
    t->origin = t->valid ? origin : config.origin;
    t->originValid = t->valid;
    if (!t->valid) t->problem = "not an origin: " + config.origin;
    t->clientCertificate = config.clientCertificate;
    t->clientKey = config.clientKey;
    t->exchangeObserver = config.exchangeObserver;
    if (t->valid && !config.clientKey.empty() && config.clientCertificate.empty()) {
        t->valid = false;
        t->problem = "a client key was given without its certificate";
    }
    for (const auto& [path, what] : {std::pair{&config.clientCertificate, "client certificate"},
                                     std::pair{&config.clientKey, "client key"}}) {
        // Each file that is named must be readable; an empty path offers nothing and is skipped.
        if (!t->valid || path->empty()) continue;
        t->problem = unreadable(*path, what);
        t->valid = t->problem.empty();
    }
    // The CA file matters only for TLS, so a plain http origin never fails on it.
    if (t->valid && !config.caFile.empty() && origin.rfind("https://", 0) == 0) {
        t->problem = unreadable(config.caFile, "CA file (ServiceConfig::caFile)");
        t->valid = t->problem.empty();
    }
    // hostKey, https and urls are filled only for a valid target; an invalid one keeps them empty.
    if (t->valid) {
        t->hostKey = hostKeyOf(origin);
        t->https = origin.rfind("https://", 0) == 0;
        t->urls.reserve(paths.size());
        for (const std::string_view path : paths) t->urls.push_back(origin + std::string(path));
    }
    t->caFile = config.caFile;
    double seconds = config.requestTimeout;
    // A non-finite, zero or negative timeout becomes 60 s; for example, 2.5 becomes 2,500,000,000
    // ns, and the cap of 1e7 s is 1e16 ns, well inside int64.
    if (!std::isfinite(seconds) || seconds <= 0) seconds = 60.0;
    seconds = std::min(seconds, 1e7);  // keeps the deadline arithmetic far from overflow
    t->idleTimeout = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    return t;
}

}  // namespace velmora::detail
