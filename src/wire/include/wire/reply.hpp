#pragma once
// Reading a reply: the envelope {"d": ...}, quote removal, and the two readings the
// operations make of it. Pure functions; both forms of every operation use them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/types.hpp>

namespace velmora::wire {

// The envelope every reply is: one object whose member kReplyMember holds the result, a
// boolean or a text. The service writes the boolean replies as they stand.
inline constexpr std::string_view kReplyMember = "d";
inline constexpr std::string_view kTrueReply = R"({"d":true})";
inline constexpr std::string_view kFalseReply = R"({"d":false})";
// A text reply around an empty text: what the envelope adds to the escaped text.
inline constexpr std::string_view kEmptyTextReply = R"({"d":""})";

// A refusal is an object without "d" whose kRefusalMessage member gives the service's
// reason and whose kRefusalType member, when present, names its kind: one of the names in
// `refusal`, or a name of some other service's that reads as unmarked.
inline constexpr std::string_view kRefusalMessage = "Message";
inline constexpr std::string_view kRefusalType = "ExceptionType";
namespace refusal {
inline constexpr std::string_view kDenied = "AccessDeniedException";
inline constexpr std::string_view kQuotaExceeded = "QuotaExceededException";
inline constexpr std::string_view kUnavailable = "ServiceUnavailableException";
}  // namespace refusal
// The longest refusal member kept; longer ones are cut.
inline constexpr std::size_t kMaxRefusalText = 1024;

struct Envelope {
    enum class Shape {
        notJson,    // not JSON, or a bare scalar at the top (only objects and arrays count)
        notObject,  // a JSON array at the top
        object,
    };
    enum class D { missing, boolean, text, other };

    Shape shape = Shape::notJson;
    D d = D::missing;  // the last "d" member wins when there are several
    bool boolean = false;
    std::string text;
    std::string parseError;  // the parser's description, when shape is notJson
    // The top-level text members kRefusalMessage and kRefusalType (the last of each wins),
    // empty when absent or not texts.
    struct Refusal {
        std::string message;
        std::string type;
    } refusal;
};

enum class RefusalKind { unmarked, denied, quotaExceeded, unavailable };
// The kind a refusal's type names; unmarked for no type or one of another service's.
RefusalKind refusalKindOf(const Envelope::Refusal& refusal) noexcept;

// Parses the reply body and keeps only what the library reads: the top-level shape and
// the member "d". Never throws; nesting depth costs memory linear in the depth only.
Envelope readEnvelope(std::string_view body);

// The two ways readEnvelope reads, exposed so that tests can hold them to the same results.
// The scan accepts only the plain shape most replies have, {"d": true, false or a string}
// with nothing else and no \u escape, without building anything a parser needs; nullopt for
// every other body. The parse reads any body.
std::optional<Envelope> scanPlainEnvelope(std::string_view body);
Envelope parseEnvelope(std::string_view body);

// Removes one enclosing pair of double quotes, where the first and the last user-perceived
// characters (extended grapheme clusters) are each a lone double quote. Only those two
// clusters are examined, whatever the text's length.
std::string_view removeQuotes(std::string_view text) noexcept;

// The two readings of a read envelope: its boolean "d", or the decoded records of its
// text "d"; nullopt when the envelope does not hold one.
std::optional<bool> boolOf(const Envelope& envelope) noexcept;
std::optional<StringMap> mapOf(const Envelope& envelope, std::string_view defaultKey);

// The boolean "d" of a reply; nullopt for a reply that is unreadable as one.
// On a body that is not JSON, `parseError` (when given) receives the parser's description.
std::optional<bool> readBoolReply(std::string_view body, std::string* parseError = nullptr);

// The decoded record text of a reply's string "d"; nullopt for an unreadable reply.
std::optional<StringMap> readMapReply(std::string_view body, std::string_view defaultKey);

// A reply that may carry the extension's marker (see ext in protocol.hpp).
struct ExtMessage {
    std::string id;  // the service's decimal id
    std::string sender;
    std::string text;  // exactly as sent
};
struct ExtReply {
    Envelope envelope;                    // "d", as readEnvelope reads it
    std::optional<std::int64_t> version;  // the marker's "v"; nullopt: no marker, a classic service
    std::string id;                       // sendMessage: ext::kStored or ext::kDuplicate; else empty
    std::vector<ExtMessage> messages;     // receiveMessage: the leased messages, oldest first
    // The marker is there but its "messages" is not an array of {id, sender, text} strings
    // (the messages read are then empty).
    bool malformedMessages = false;
};

// Reads a reply to an extended request. Never throws; members other than "d" and the
// marker's own are skipped without being built.
ExtReply readExtReply(std::string_view body);

// A StringMap as the JSON object that ValueCallbacks receive.
JsonValue toJson(StringMap&& map);

}  // namespace velmora::wire
