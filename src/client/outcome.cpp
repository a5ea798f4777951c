// Failure classes and their messages, and the readings of a reply as a Result.

#include "client/outcome.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "wire/utf8.hpp"

namespace velmora {

std::string_view to_string(Errc code) noexcept {
    switch (code) {
        case Errc::invalidArgument: return "invalidArgument";
        case Errc::invalidOrigin: return "invalidOrigin";
        case Errc::resolve: return "resolve";
        case Errc::connect: return "connect";
        case Errc::tls: return "tls";
        case Errc::timeout: return "timeout";
        case Errc::transport: return "transport";
        case Errc::httpStatus: return "httpStatus";
        case Errc::malformedReply: return "malformedReply";
        case Errc::replyTooLarge: return "replyTooLarge";
        case Errc::shuttingDown: return "shuttingDown";
        case Errc::deadline: return "deadline";
        case Errc::cancelled: return "cancelled";
        case Errc::denied: return "denied";
        case Errc::quotaExceeded: return "quotaExceeded";
        case Errc::unavailable: return "unavailable";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

namespace detail {

namespace {

// "read to https://host:8443 failed: ", and "... not sent: " for a call that sent nothing.
std::string head(const CallSite& site, std::string_view what = "failed") {
    std::string out(wire::operationName(site.op));
    out += " to ";
    out += site.origin;
    out += ' ';
    out += what;
    out += ": ";
    return out;
}

std::string seconds(double value) {
    char text[32];
    // %g gives a short form: 30 shows as "30", 2.5 as "2.5".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// What a reply that holds no result shows of itself.
std::string excerptOf(std::string_view reply) {
    if (reply.empty()) return "an empty reply";
    // Appended piece by piece: GCC 12 at -O3 misreads `"\"" + std::string&&` as an
    // overlapping copy (-Wrestrict).
    std::string quoted = "\"";
    quoted += printableExcerpt(reply, 80);
    quoted += '"';
    return quoted;
}

// A refusal the service marked with its kind; nullopt for an unmarked one.
std::optional<Error> markedRefusal(const CallSite& site, long httpStatus, const wire::Envelope::Refusal& refusal) {
    Errc code = Errc::httpStatus;
    std::string_view what;
    switch (wire::refusalKindOf(refusal)) {
        // An unmarked refusal returns nothing, so the caller reports the plain HTTP status
        // instead.
        case wire::RefusalKind::unmarked: return std::nullopt;
        case wire::RefusalKind::denied:
            code = Errc::denied;
            what = "the service denied it: ";
            break;
        case wire::RefusalKind::quotaExceeded:
            code = Errc::quotaExceeded;
            what = "the service's quota is full: ";
            break;
        case wire::RefusalKind::unavailable:
            code = Errc::unavailable;
            what = "the service cannot serve it now: ";
            break;
    }
    // The message shows an excerpt of at most 240 characters, while reason keeps the refusal text
    // whole; requestSent is true because the service answered.
    Error error{code, head(site) + std::string(what) + printableExcerpt(refusal.message, 240), static_cast<int>(httpStatus)};
    error.reason = refusal.message;
    error.requestSent = true;
    return error;
}

Error unreadable(const CallSite& site, long httpStatus, std::string_view reply, const wire::Envelope& e,
                 std::string_view wanted) {
    // Any status from 200 to 299 counts as success; a body lacking the wanted "d" under such a
    // status is a malformed reply, not a refusal.
    const bool success = httpStatus >= 200 && httpStatus < 300;
    std::string why;
    // The why text names the first problem found: not JSON, an array instead of an object, or no
    // wanted "d"; an excerpt of the reply follows it.
    if (e.shape == wire::Envelope::Shape::notJson) {
        why = "reply is not JSON: ";
    } else if (e.shape == wire::Envelope::Shape::notObject) {
        why = "reply is a JSON array, not an object: ";
    } else {
        why = "reply has no ";
        why += wanted;
        why += ": ";
    }
    why += excerptOf(reply);
    if (!success) {
        // Under a failing status, a refusal marked with its kind takes precedence over the generic
        // HTTP-status error.
        if (const auto refused = markedRefusal(site, httpStatus, e.refusal)) return *refused;
        Error error{Errc::httpStatus, head(site) + "HTTP status " + std::to_string(httpStatus) + ", " + why,
                    static_cast<int>(httpStatus)};
        error.reason = e.refusal.message;
        error.requestSent = true;
        return error;
    }
    Error error{Errc::malformedReply, head(site) + why, static_cast<int>(httpStatus)};
    error.requestSent = true;
    return error;
}

}  // namespace

Error exchangeFailure(const CallSite& site, const ExchangeEnd& end) {
    // A stop at process exit outranks whatever failure code the exchange recorded.
    if (end.stopped) {
        return Error{Errc::shuttingDown, head(site) + "the process is exiting", 0};
    }
    const Errc code = end.failure;
    std::string message = head(site);
    switch (code) {
        case Errc::resolve: message += "host name not resolved: "; break;
        case Errc::connect: message += "cannot connect: "; break;
        case Errc::tls: message += "TLS handshake: "; break;
        case Errc::timeout:
            // The timeout names the silence limit from the call site, for example "no data for 30
            // s"; no reason text is appended to it.
            message += "no data for " + seconds(site.timeoutSeconds) + " s (requestTimeout)";
            break;
        // The byte limit is shown in whole MiB by a right shift of 20 bits, which rounds down.
        case Errc::replyTooLarge: message += "reply larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB"; break;
        case Errc::invalidOrigin: message += "URL rejected: "; break;
        case Errc::deadline: message += "its deadline passed; "; break;
        case Errc::cancelled: message += "cancelled; "; break;
        default: message += "connection failed during the exchange: "; break;
    }
    // For a deadline or a cancel, what matters is whether the request may have been stored, so
    // requestSent picks the ending rather than the reason text.
    if (code == Errc::deadline || code == Errc::cancelled) {
        message += end.requestSent ? "the request may have reached the service" : "nothing was sent";
    } else if (code != Errc::timeout && code != Errc::replyTooLarge) {
        message += printableExcerpt(end.reason, 240);
    }
    // The hint is appended after everything else, and requestSent is passed through for callers
    // deciding whether a resend may duplicate a message.
    message += end.hint;
    Error error{code, std::move(message), static_cast<int>(end.httpStatus)};
    error.requestSent = end.requestSent;
    return error;
}

Error invalidOrigin(const CallSite& site) {
    // Status 0 marks a call that sent nothing.
    return Error{Errc::invalidOrigin,
                 std::string(wire::operationName(site.op)) + " not sent: invalid origin \"" +
                     printableExcerpt(site.origin, 120) +
                     "\" (expected https://host[:port][/prefix], or http:// for a local service)",
                 0};
}

Error invalidTarget(const CallSite& site, const Target& target) {
    // A bad origin gets its own error code; any other target problem is an invalid argument.
    if (!target.originValid) return invalidOrigin(site);
    return Error{Errc::invalidArgument, head(site, "not sent") + printableExcerpt(target.problem, 240), 0};
}

Error alteredText(const CallSite& site, std::string_view why) {
    return Error{Errc::invalidArgument, head(site, "not sent") + std::string(why), 0};
}

Error invalidArgument(const CallSite& site) {
    return Error{Errc::invalidArgument,
                 head(site, "not sent") + "an argument has no faithful JSON form (text that is not valid UTF-8, a "
                     "number that is NaN or infinite, or a value nested too deeply)",
                 0};
}

Result<bool> readBoolOutcome(const CallSite& site, long httpStatus, std::string_view reply,
                             const wire::Envelope& envelope) {
    // The reply counts as a result only when the envelope holds a boolean "d"; everything else
    // becomes an error built by unreadable.
    if (const auto value = wire::boolOf(envelope)) return *value;
    return unreadable(site, httpStatus, reply, envelope, "boolean \"d\"");
}

Result<StringMap> readMapOutcome(const CallSite& site, long httpStatus, std::string_view reply,
                                 const wire::Envelope& envelope, std::string_view defaultKey) {
    // defaultKey is passed on to the map reading; when no map results, the error names text "d" as
    // the wanted part.
    if (auto map = wire::mapOf(envelope, defaultKey)) return std::move(*map);
    return unreadable(site, httpStatus, reply, envelope, "text \"d\"");
}

std::string printableExcerpt(std::string_view bytes, std::size_t limit) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    bool space = false;
    while (p < end) {
        // The limit is checked before each piece, so a multibyte sequence may carry the output a
        // few bytes past it, and "..." is added whenever bytes remain.
        if (out.size() >= limit) {
            out += "...";
            return out;
        }
        const unsigned char c = *p;
        // Worked: "  a\n\tb " becomes "a b": each run of spaces, controls and DEL turns into one
        // space, written only between two printed pieces, so leading and trailing runs vanish.
        if (c <= 0x20 || c == 0x7F) {
            space = true;
            ++p;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        // A byte that starts no valid UTF-8 sequence prints as '?' and only that byte is skipped,
        // so the next byte is tried as a new start.
        const std::size_t n = wire::utf8SequenceLength(p, end);
        // C1 controls (U+0080..U+009F) would reach a terminal as controls.
        if (n == 0 || (n == 2 && c == 0xC2 && p[1] < 0xA0)) {
            out += '?';
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return out;
}

}  // namespace detail
}  // namespace velmora
