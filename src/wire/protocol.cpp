// The operations' names and paths, and the request bodies.

#include "wire/protocol.hpp"

#include "wire/body.hpp"

namespace velmora::wire {

std::optional<Operation> operationNamed(std::string_view name) noexcept {
    for (const Operation op : kOperations) {
        if (operationName(op) == name) return op;
    }
    return std::nullopt;
}

namespace {

BodyWriter addressBody(std::string_view team, std::string_view tag, std::string_view key) {
    BodyWriter body;
    body.text(member::team, team).text(member::tag, tag).text(member::key, key);
    return body;
}

}  // namespace

Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message) {
    return BodyWriter().text(member::recipient, to).text(member::sender, from).text(member::message, message).finish();
}

Body receiveMessageBody(std::string_view receiver) {
    return BodyWriter().text(member::recipient, receiver).finish();
}

Body writeBody(std::string_view team, std::string_view tag, std::string_view key, const JsonValue& value) {
    return addressBody(team, tag, key).value(member::value, value).finish();
}

Body readBody(std::string_view team, std::string_view tag, std::string_view key) {
    return addressBody(team, tag, key).finish();
}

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
