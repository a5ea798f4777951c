// The operations' names and paths, and the request bodies.

#include "wire/protocol.hpp"

#include "wire/body.hpp"

namespace velmora::wire {

// Compares `name` against each entry of kOperations in turn and returns the first whose
// operationName equals it, or nullopt when none matches.
std::optional<Operation> operationNamed(std::string_view name) noexcept {
    for (const Operation op : kOperations) {
        if (operationName(op) == name) return op;
    }
    return std::nullopt;
}

namespace {

// Writes the three address members in the order team, tag, key; the write, read and probe bodies
// all start from this and append their own members after it.
BodyWriter addressBody(std::string_view team, std::string_view tag, std::string_view key) {
    BodyWriter body;
    body.text(member::team, team).text(member::tag, tag).text(member::key, key);
    return body;
}

}  // namespace

// The recipient member is written before the sender, although the parameters come as sender first.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message) {
    return BodyWriter().text(member::recipient, to).text(member::sender, from).text(member::message, message).finish();
}

Body receiveMessageBody(std::string_view receiver) {
    return BodyWriter().text(member::recipient, receiver).finish();
}

// Without an id this writes the same members as the three-argument form; with one, the marker
// member holds a nested object of the version and the id, inserted as finished JSON through raw.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message,
                     std::optional<std::string_view> id) {
    BodyWriter body;
    body.text(member::recipient, to).text(member::sender, from).text(member::message, message);
    if (id) body.raw(ext::kMember, BodyWriter().integer(ext::version, ext::kVersion).text(ext::id, *id).finish());
    return body.finish();
}

// A null extension gives exactly the body of the one-argument form. The ack array is left out when
// there is nothing to acknowledge, while wait and limit are always written.
Body receiveMessageBody(std::string_view receiver, const ReceiveExtension* extension) {
    BodyWriter body;
    body.text(member::recipient, receiver);
    if (extension != nullptr) {
        BodyWriter e;
        e.integer(ext::version, ext::kVersion).text(ext::consumer, extension->consumer);
        if (!extension->ack.empty()) e.raw(ext::ack, textArray(extension->ack));
        e.integer(ext::wait, extension->waitMs).integer(ext::limit, extension->limit);
        body.raw(ext::kMember, e.finish());
    }
    return body.finish();
}

// The address of a read plus a marker that carries only the version.
Body readProbeBody(std::string_view team, std::string_view tag, std::string_view key) {
    return addressBody(team, tag, key)
        .raw(ext::kMember, BodyWriter().integer(ext::version, ext::kVersion).finish())
        .finish();
}

namespace ext {

// Exactly kTokenLength characters, each a digit or a lowercase hex letter; an uppercase letter
// fails.
bool isToken(std::string_view text) noexcept {
    if (text.size() != kTokenLength) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Accepts a positive decimal without a leading zero, so "0" and "007" fail. For exactly 19 digits,
// string order equals numeric order, so "9223372036854775808" compares greater than the limit and
// is refused.
bool isMessageNumber(std::string_view text) noexcept {
    if (text.empty() || text.size() > 19 || text.front() == '0') return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // 19 digits may still pass the largest int64.
    return text.size() < 19 || text <= "9223372036854775807";
}

}  // namespace ext

// The value member follows the address, serialized by the writer's value method.
Body writeBody(std::string_view team, std::string_view tag, std::string_view key, const JsonValue& value) {
    return addressBody(team, tag, key).value(member::value, value).finish();
}

Body readBody(std::string_view team, std::string_view tag, std::string_view key) {
    return addressBody(team, tag, key).finish();
}

// Members go out in a fixed order: team, appCode, refreshRate, userName, status, then the two
// flags.
Body refreshStatusBody(std::string_view team, std::string_view appCode, std::int64_t refreshRate,
                       std::string_view userName, std::string_view status, bool returnList,
                       bool onlyOnlineUsers) {
    return BodyWriter()
        .text(member::team, team)
        .text(member::appCode, appCode)
        .integer(member::refreshRate, refreshRate)
        .text(member::userName, userName)
        .text(member::status, status)
        .boolean(member::returnList, returnList)
        .boolean(member::onlyOnlineUsers, onlyOnlineUsers)
        .finish();
}

}  // namespace velmora::wire
