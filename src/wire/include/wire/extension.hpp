#pragma once
// The protocol additions, version 1: one extra member ext::kMember (a JSON object) in a
// request body and beside "d" in a reply. A service that does not know it ignores it; one
// that honours it answers every request that carried it with {"v": kVersion, ...} under
// kMember (the marker). Without the marker the service is a classic one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::wire {

namespace ext {
inline constexpr std::int64_t kVersion = 1;
inline constexpr std::string_view kMember = "ext";
inline constexpr std::string_view version = "v";
// sendMessage: the message's id, the same on every resend; in the reply, what became of it.
inline constexpr std::string_view id = "id";
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kDuplicate = "duplicate";
// receiveMessage: who fetches, the ids it delivered, how long the service may hold the fetch
// (milliseconds) and how many messages it may lease.
inline constexpr std::string_view consumer = "consumer";
inline constexpr std::string_view ack = "ack";
inline constexpr std::string_view wait = "wait";
inline constexpr std::string_view limit = "limit";
// receiveMessage reply: the leased messages, oldest first, each {id, sender, text}.
inline constexpr std::string_view messages = "messages";
inline constexpr std::string_view sender = "sender";
inline constexpr std::string_view text = "text";

inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::int64_t kMaxWaitMs = 25000;
inline constexpr std::int64_t kDefaultLimit = 1000;
inline constexpr std::int64_t kMaxLimit = 1000;
inline constexpr std::int64_t kLeaseSeconds = 30;
inline constexpr std::int64_t kDedupWindowSeconds = 86400;

// True for exactly kTokenLength lowercase hexadecimal digits.
bool isToken(std::string_view text) noexcept;
}  // namespace ext

// What an extended receiveMessage asks for besides the recipient.
struct ReceiveExtension {
    std::string consumer;          // ext::isToken
    std::vector<std::string> ack;  // ids handed to this consumer and delivered
    std::int64_t waitMs = 0;       // 0: answer at once
    std::int64_t limit = ext::kDefaultLimit;  // 0: only acknowledge
};

// The same requests as the classic ones with the extension member after the specified
// ones; without an id or an extension, byte for byte the classic request.
Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message,
                     std::optional<std::string_view> id);
Body receiveMessageBody(std::string_view receiver, const ReceiveExtension* extension);
// A read that also asks the service for its marker; it changes nothing.
Body readProbeBody(std::string_view team, std::string_view tag, std::string_view key);

struct ExtMessage {
    std::string id;  // the service's decimal id
    std::string sender;
    std::string text;  // exactly as sent
};
struct ExtReply {
    Envelope envelope;                    // "d", as readEnvelope reads it
    std::optional<std::int64_t> version;  // the marker's "v"; nullopt: no marker
    std::string id;                       // sendMessage: ext::kStored or ext::kDuplicate
    std::vector<ExtMessage> messages;     // receiveMessage: the leased messages, oldest first
    // The marker is there but its "messages" is not an array of {id, sender, text} strings
    // (the messages read are then empty).
    bool malformedMessages = false;
};

// Reads a reply to an extended request. Never throws.
ExtReply readExtReply(std::string_view body);

}  // namespace velmora::wire
