#pragma once
// The service's protocol: which operations there are and where they are posted, and the
// members of each request body in the order they are written. Requests are built and read
// here and nowhere else, so that a member or an operation is named in one place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <velmora/types.hpp>

namespace velmora::wire {

enum class Operation : unsigned char { sendMessage, receiveMessage, write, read, refreshStatus };
inline constexpr std::size_t kOperationCount = 5;
inline constexpr std::array<Operation, kOperationCount> kOperations{
    Operation::sendMessage, Operation::receiveMessage, Operation::write, Operation::read,
    Operation::refreshStatus};

// Every operation is a POST to kOperationPrefix followed by its name, under the origin.
inline constexpr std::string_view kOperationPrefix = "/corvane.asmx/";

namespace names {
// Indexed by Operation; each view is a whole string literal, so its data() ends in NUL.
inline constexpr std::array<std::string_view, kOperationCount> kNames{
    "sendMessage", "receiveMessage", "write", "read", "refreshStatus"};
inline constexpr std::array<std::string_view, kOperationCount> kPaths{
    "/corvane.asmx/sendMessage", "/corvane.asmx/receiveMessage", "/corvane.asmx/write", "/corvane.asmx/read",
    "/corvane.asmx/refreshStatus"};
constexpr bool pathsAgree() {
    for (std::size_t i = 0; i < kOperationCount; ++i) {
        if (kPaths[i].substr(0, kOperationPrefix.size()) != kOperationPrefix ||
            kPaths[i].substr(kOperationPrefix.size()) != kNames[i]) {
            return false;
        }
    }
    return true;
}
static_assert(pathsAgree(), "every path is the prefix followed by the operation's name");
}  // namespace names

constexpr std::string_view operationName(Operation op) noexcept {
    return names::kNames[static_cast<std::size_t>(op)];
}
// The path the operation is posted to: kOperationPrefix and the name.
constexpr std::string_view operationPath(Operation op) noexcept {
    return names::kPaths[static_cast<std::size_t>(op)];
}
// Every operation's path, in the order of Operation.
constexpr const std::array<std::string_view, kOperationCount>& operationPaths() noexcept { return names::kPaths; }
// The operation a name (the part of a path after kOperationPrefix) stands for; nullopt for
// any other text.
std::optional<Operation> operationNamed(std::string_view name) noexcept;

// The members of the request bodies.
namespace member {
inline constexpr std::string_view recipient = "destinatario";
inline constexpr std::string_view sender = "mittente";
inline constexpr std::string_view message = "messaggio";
inline constexpr std::string_view team = "gruppo";
inline constexpr std::string_view tag = "sottogruppo";
inline constexpr std::string_view key = "chiave";
inline constexpr std::string_view value = "valore";
inline constexpr std::string_view appCode = "codiceApp";
inline constexpr std::string_view refreshRate = "refreshRate";
inline constexpr std::string_view userName = "userName";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view returnList = "returnList";
inline constexpr std::string_view onlyOnlineUsers = "onlyOnlineUsers";
}  // namespace member

// A request body; nullopt when some argument has no faithful JSON form (see body.hpp).
using Body = std::optional<std::string>;

// The request of each operation, members in the order the service has always seen them.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message);
Body receiveMessageBody(std::string_view receiver);
Body writeBody(std::string_view team, std::string_view tag, std::string_view key, const JsonValue& value);
Body readBody(std::string_view team, std::string_view tag, std::string_view key);
Body refreshStatusBody(std::string_view team, std::string_view appCode, std::int64_t refreshRate,
                       std::string_view userName, std::string_view status, bool returnList,
                       bool onlyOnlineUsers);

}  // namespace velmora::wire
