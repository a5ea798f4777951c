// Failed calls told for people: the failure class and what the library's message says,
// turned into what to check.

#include "diagnosis.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::cli {

namespace {

// Case-sensitive substring test that also matches inside longer words ("verify" is found in
// "unverified"), so the order of the checks in tlsHeadline decides which headline a message gets.
bool mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// "host:port" of an origin, the port filled in from the scheme when it is not given.
std::string hostAndPort(const std::string& origin) {
    const auto schemeEnd = origin.find("://");
    const bool https = origin.rfind("https://", 0) == 0;
    // An origin without "://" is taken whole as host and port.
    std::string rest = schemeEnd == std::string::npos ? origin : origin.substr(schemeEnd + 3);
    // Drops any path; with no '/' the substring is the whole rest.
    rest = rest.substr(0, rest.find('/'));
    const auto bracket = rest.rfind(']');
    const auto colon = rest.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    return hasPort ? rest : rest + (https ? ":443" : ":80");
}

// hostAndPort's result always holds a colon (either the port it kept or the one it appended), so
// rfind finds one and erase drops the port.
std::string hostOf(const std::string& origin) {
    std::string host = hostAndPort(origin);
    host.erase(host.rfind(':'));
    // Strips the brackets of an IPv6 literal: "[::1]:80" becomes "::1", the form no_proxy entries
    // are compared with.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

// Whether no_proxy exempts `host`, read as libcurl reads it: "*", or comma-separated names
// that match the host or a domain it ends in.
bool exemptFromProxy(const std::string& host) {
    const char* list = std::getenv("no_proxy");
    // The lower-case variable wins; the upper-case one is read only when it is unset or empty.
    if (list == nullptr || list[0] == '\0') list = std::getenv("NO_PROXY");
    if (list == nullptr) return false;
    std::string rest = list;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string entry = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        // An entry of only spaces becomes empty here: erase(0, npos) clears it, and the next erase
        // is then erase(0), a no-op. Tabs are not trimmed.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        // A leading dot is ignored, so ".example.org" and "example.org" exempt the same hosts.
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry == "*" || entry == host) return true;
        // Suffix match on a label boundary: host "api.example.org" matches entry "example.org"
        // because the character before the suffix is '.', but "badexample.org" does not;
        // host.size() > entry.size() keeps that index in range.
        if (!entry.empty() && host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// The proxy libcurl takes from the environment for this origin, or "".
std::string proxyFor(const std::string& origin) {
    // An exempt host never reports a proxy, whatever the proxy variables hold.
    if (exemptFromProxy(hostOf(origin))) return {};
    const bool https = origin.rfind("https://", 0) == 0;
    // The scheme's own variable is tried first in lower then upper case, then all_proxy; for
    // example an https origin with only ALL_PROXY set gives "ALL_PROXY=…".
    for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
            // The variable's name is kept with its value so the message shows where the proxy came
            // from; set-but-empty variables are skipped.
            return std::string(name) + "=" + value;
        }
    }
    return {};
}

std::string secondsText(double seconds) {
    char text[32];
    // %g prints the shortest form: 30 gives "30", 0.5 gives "0.5", 86400 gives "86400".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The checks go from the most specific phrase to the broadest; the catch-all for "certificate" or
// "verify" must stay after the client-certificate, host-name, CA-file and expiry cases, or it
// would swallow them.
std::string tlsHeadline(const std::string& message, const std::string& origin, const std::string& caFile) {
    const std::string where = hostAndPort(origin);
    if (mentions(message, "asks for a client certificate and none was sent")) {
        return "the service at " + where + " asks for a client certificate: pass one with --cert and --key";
    }
    if (mentions(message, "refused the client certificate")) {
        return "the service at " + where +
               " refused the certificate given with --cert: use one issued by the CA the service trusts";
    }
    if (mentions(message, "no alternative certificate subject name") || mentions(message, "does not match") ||
        mentions(message, "certificate subject name")) {
        return "the certificate at " + where +
               " is not made out to this host name: use the name it was made for in --origin "
               "(velmora-service's own: localhost, 127.0.0.1 or ::1)";
    }
    if (mentions(message, "error setting certificate") || mentions(message, "CA file") ||
        mentions(message, "cacert") || mentions(message, "problem with the SSL CA cert")) {
        // With no CA file name to show, the headline says "the CA file given".
        return "the CA file " + (caFile.empty() ? std::string("given") : caFile) +
               " cannot be used: it must hold PEM certificates (-----BEGIN CERTIFICATE-----)";
    }
    if (mentions(message, "certificate has expired")) {
        return "the certificate at " + where + " has expired: the service needs a new one";
    }
    if (mentions(message, "self-signed") || mentions(message, "self signed") || mentions(message, "issuer") ||
        mentions(message, "unable to get local") || mentions(message, "verify") || mentions(message, "certificate")) {
        // The advice differs by whether a CA file was given: without one, pass the service's
        // cert.pem; with one, that file did not vouch for this origin.
        return caFile.empty() ? "certificate not trusted at " + where +
                                    ": pass the service's cert.pem with --ca-file (or VELMORA_CA_FILE)"
                              : "certificate not trusted at " + where + " by " + caFile +
                                    ": pass the cert.pem of the service at that origin with --ca-file";
    }
    // A plain HTTP server answers a handshake with HTTP text (a "wrong version number") or
    // closes the connection on it (SSL_ERROR_SYSCALL).
    if (mentions(message, "wrong version number") || mentions(message, "packet length too long") ||
        mentions(message, "record layer failure") || mentions(message, "unexpected eof") ||
        mentions(message, "SSL_ERROR_SYSCALL")) {
        return "no TLS at " + where + ": is the service serving plain HTTP there? then use http:// in --origin";
    }
    // Any other TLS message keeps only the generic headline; the library's text stays in the
    // detail.
    return "TLS handshake with " + where + " failed";
}

// Who gave the setting `name`, for a message: the option, the variable or the configuration
// file's line; `option` when nobody did.
std::string givenBy(const Settings& given, const std::string& name, const std::string& option) {
    // A recorded setting with an empty `by` also falls back to `option`.
    const auto found = given.find(name);
    return found == given.end() || found->second.by.empty() ? option : found->second.by;
}

// A setting the library refused before sending, in the words of the command line.
std::string refusedArgument(const std::string& message, const Settings& given) {
    // Each refusal is recognised by a fixed phrase in the library's message; an unrecognised one
    // reaches the fallback at the end.
    if (mentions(message, "without its certificate")) {
        return "--key needs --cert: a client key (given by " + givenBy(given, "key", "--key") +
               ") without its certificate";
    }
    if (const auto ca = message.find("cannot read the CA file "); ca != std::string::npos) {
        // The library names the file and why; the command line says who gave it.
        std::string told = message.substr(ca);
        if (const auto setting = told.find(" (ServiceConfig::caFile)"); setting != std::string::npos) {
            // 24 is the length of " (ServiceConfig::caFile)", so exactly that library-side name is
            // removed.
            told.erase(setting, 24);
        }
        return told + " (given by " + givenBy(given, "ca-file", "--ca-file") + ")";
    }
    const auto reason = message.find("cannot read the client ");
    if (reason != std::string::npos) {
        // 27 is the length of "cannot read the client key "; any other "cannot read the client …"
        // message is charged to --cert.
        const bool key = message.compare(reason, 27, "cannot read the client key ") == 0;
        return message.substr(reason) + " (given by " +
               (key ? givenBy(given, "key", "--key") : givenBy(given, "cert", "--cert")) + ")";
    }
    // Reached for every other invalidArgument message.
    return "the request could not be built: a text is not valid UTF-8 or a number is not finite";
}

}  // namespace

bool isUsageError(const Error& error) noexcept {
    // Only these two codes map to the usage exit code; every other failure, including a refusal by
    // the service, is a failed call.
    return error.code == Errc::invalidArgument || error.code == Errc::invalidOrigin;
}

Diagnosis diagnose(const Error& error, const std::string& origin, const std::string& caFile, double timeout,
                   const Settings& given) {
    const std::string& message = error.message;
    // Computed once for the headlines that name the endpoint; the HTTP-level cases print the
    // origin as given instead.
    const std::string where = hostAndPort(origin);
    std::string headline;
    switch (error.code) {
        case Errc::invalidArgument:
            // The " holds '" marker means the library rejected a text's content rather than a
            // setting.
            if (const auto holds = message.find(" holds '"); holds != std::string::npos) {
                // A text the record format cannot deliver as it is: the library names it.
                const auto what = message.rfind("not sent: ", holds);
                headline = "not sent: " + (what == std::string::npos ? message : message.substr(what + 10)) +
                           " (texts travel in records separated by '\xC2\xA7' and '|', with '~' standing for '|')";
            } else {
                headline = refusedArgument(message, given);
            }
            break;
        case Errc::invalidOrigin:
            // Names who supplied the bad origin (option, variable or configuration line) before
            // the value itself.
            headline = givenBy(given, "origin", "--origin") +
                       " must start with https:// or http:// followed by a host: " + origin;
            break;
        case Errc::resolve:
            // A failed lookup of the proxy's name is told apart from the service's by the word
            // "proxy" in libcurl's text.
            headline = mentions(message, "proxy")
                           ? "the proxy's host name could not be resolved: check https_proxy/http_proxy"
                           : "host name not found: " + where + ": check --origin (or VELMORA_ORIGIN)";
            break;
        case Errc::connect:
            // libcurl's text does not always say that a proxy was in the way.
            if (const auto proxy = proxyFor(origin); !proxy.empty()) {
                headline = "cannot connect to " + where + " through the proxy " + proxy +
                           ": check the proxy, or exempt the host with no_proxy";
            } else if (mentions(message, "refused")) {
                headline = "connection refused at " + where + ": is velmora-service running there?";
            } else {
                headline = "cannot connect to " + where + ": is velmora-service running there, and is --origin right?";
            }
            break;
        case Errc::tls:
            headline = tlsHeadline(message, origin, caFile);
            break;
        case Errc::timeout:
            // Uses the configured timeout, not a measured time, since that is the limit that ran
            // out.
            headline = "timed out after " + secondsText(timeout) + " s without data from " + where +
                       ": is the service overloaded, or is something else listening there? (--timeout)";
            break;
        case Errc::transport:
            // These phrases mean the peer answered with something other than an HTTP/1.1 or later
            // reply.
            if (mentions(message, "HTTP/0.9") || mentions(message, "Received HTTP")) {
                headline = "the reply from " + where + " is not HTTP: is that port a Velmora service?";
            } else if (mentions(message, "Empty reply") && origin.rfind("http://", 0) == 0) {
                // What a TLS server does with a request in plain text.
                headline = where + " closed the connection without a reply: does it serve HTTPS? "
                                   "then use https:// in --origin";
            } else {
                headline = "the connection to " + where + " failed during the exchange";
            }
            break;
        case Errc::httpStatus:
            // 404 and 405 mean the path at this origin does not serve the protocol.
            if (error.httpStatus == 404 || error.httpStatus == 405) {
                headline = "HTTP " + std::to_string(error.httpStatus) + " from " + origin +
                           ": not a Velmora service at that origin (check its path)";
            } else if (error.httpStatus == 503) {
                headline = "HTTP 503 from " + origin + ": the service is stopping or overloaded; try again";
            } else {
                headline = "HTTP " + std::to_string(error.httpStatus) + " from " + origin +
                           ": the service could not serve the request";
            }
            break;
        case Errc::malformedReply:
            headline = "the reply from " + origin + " is not a Velmora reply: is that origin a Velmora service?";
            break;
        case Errc::replyTooLarge:
            headline = "the reply from " + origin + " is larger than the library reads";
            break;
        case Errc::shuttingDown:
            headline = "the call was cut short: the program is exiting";
            break;
        case Errc::deadline:
            headline = "the call's deadline passed before " + where + " answered";
            break;
        case Errc::cancelled:
            headline = "the call was cancelled";
            break;
        case Errc::denied:
            // error.reason carries the service's own explanation; the certificate hint applies
            // because identity comes from --cert.
            headline = "the service at " + origin + " denied the request: " + error.reason +
                       " (is the certificate in --cert one made out to this user and team?)";
            break;
        case Errc::quotaExceeded:
            headline = "the service at " + origin + " refused it, a quota is full: " + error.reason;
            break;
        case Errc::unavailable:
            headline = "the service at " + origin + " cannot serve now: " + error.reason + "; try again";
            break;
    }
    // The detail is always the library's message unchanged, whatever the headline says.
    return {headline, message};
}

}  // namespace velmora::cli
