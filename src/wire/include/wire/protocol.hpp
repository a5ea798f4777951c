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
#include <vector>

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

// The protocol additions, version 1: one extra member kMember (a JSON object) in a request
// body and beside "d" in a reply. A service that does not know it ignores it; one that
// honours it answers every request that carried it with {"v": kVersion, ...} under kMember
// (the marker). Without the marker the service is a classic one.
namespace ext {
inline constexpr std::int64_t kVersion = 1;
inline constexpr std::string_view kMember = "ext";
inline constexpr std::string_view version = "v";
// sendMessage: the message's id, the same on every resend of one message; in the reply,
// what became of it (kStored or kDuplicate).
inline constexpr std::string_view id = "id";
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kDuplicate = "duplicate";
// receiveMessage: who fetches (one random value per subscription), the ids it has delivered,
// how long the service may hold the fetch (milliseconds) and how many messages it may lease.
inline constexpr std::string_view consumer = "consumer";
inline constexpr std::string_view ack = "ack";
inline constexpr std::string_view wait = "wait";
inline constexpr std::string_view limit = "limit";
// receiveMessage reply: the leased messages, oldest first, each {id, sender, text}.
inline constexpr std::string_view messages = "messages";
inline constexpr std::string_view sender = "sender";
inline constexpr std::string_view text = "text";

// A message id and a consumer are 128 random bits as 32 lowercase hexadecimal digits.
inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::int64_t kMaxWaitMs = 25000;  // a longer wait is held this long
inline constexpr std::int64_t kDefaultLimit = 1000;
inline constexpr std::int64_t kMaxLimit = 1000;
inline constexpr std::int64_t kLeaseSeconds = 30;         // a lease not renewed ends after this
inline constexpr std::int64_t kDedupWindowSeconds = 86400;  // how long a stored id is remembered

// True for exactly kTokenLength lowercase hexadecimal digits.
bool isToken(std::string_view text) noexcept;
// True for the decimal form of a stored message's id: 1 to 19 digits, no sign, no leading 0.
bool isMessageNumber(std::string_view text) noexcept;
}  // namespace ext

// What an extended receiveMessage asks for besides the recipient.
struct ReceiveExtension {
    std::string consumer;          // ext::isToken
    std::vector<std::string> ack;  // ids handed to this consumer and delivered
    std::int64_t waitMs = 0;       // 0: answer at once
    std::int64_t limit = ext::kDefaultLimit;  // 0: only acknowledge
};

// A request body; nullopt when some argument has no faithful JSON form (see body.hpp).
using Body = std::optional<std::string>;

// The request of each operation, members in the order the service has always seen them.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message);
Body receiveMessageBody(std::string_view receiver);
// The same requests with the extension member after the specified ones. A send without an
// id, or a fetch without an extension, is byte for byte the specified request.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message,
                     std::optional<std::string_view> id);
Body receiveMessageBody(std::string_view receiver, const ReceiveExtension* extension);
// A read that also asks the service for its marker: it changes nothing, so it can tell
// whether a service honours the extension before anything depends on it.
Body readProbeBody(std::string_view team, std::string_view tag, std::string_view key);
Body writeBody(std::string_view team, std::string_view tag, std::string_view key, const JsonValue& value);
Body readBody(std::string_view team, std::string_view tag, std::string_view key);
Body refreshStatusBody(std::string_view team, std::string_view appCode, std::int64_t refreshRate,
                       std::string_view userName, std::string_view status, bool returnList,
                       bool onlyOnlineUsers);

}  // namespace velmora::wire
