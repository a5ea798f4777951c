// The extension's request members and the reading of its reply marker.

#include "wire/extension.hpp"

#include <nlohmann/json.hpp>

#include "wire/body.hpp"

namespace velmora::wire {

namespace {

using json = nlohmann::json;

// `body` is a finished JSON object: the extension object goes in as its last member.
Body appendExtension(Body body, const std::optional<std::string>& extension) {
    // A nullopt body or extension makes the result nullopt. For example, {"a":1} with {"v":1}
    // becomes {"a":1,"ext":{"v":1}}, and {} becomes {"ext":{"v":1}}, because after the brace is
    // popped its size is 1 and no comma is added.
    if (!body || !extension) return std::nullopt;
    std::string& text = *body;
    text.pop_back();  // the closing brace
    if (text.size() > 1) text.push_back(',');
    // The result of appendJsonString can be ignored here because kMember is plain ASCII, which is
    // always valid UTF-8.
    appendJsonString(text, ext::kMember);
    text.push_back(':');
    text += *extension;
    text.push_back('}');
    return body;
}

}  // namespace

bool ext::isToken(std::string_view text) noexcept {
    // Only lowercase a–f are accepted, so a token written in uppercase hexadecimal is rejected.
    if (text.size() != kTokenLength) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Body sendMessageBody(std::string_view from, std::string_view to, std::string_view message,
                     std::optional<std::string_view> id) {
    // This is the three-argument overload, so without an id the body is the classic one, byte for
    // byte.
    Body body = sendMessageBody(from, to, message);
    if (!id) return body;
    // The extension object is {"v":1,"id":…}. An id that is not valid UTF-8 makes finish() return
    // nullopt, and with it the whole body.
    return appendExtension(std::move(body), BodyWriter().integer(ext::version, ext::kVersion).text(ext::id, *id).finish());
}

Body receiveMessageBody(std::string_view receiver, const ReceiveExtension* extension) {
    Body body = receiveMessageBody(receiver);
    if (extension == nullptr) return body;
    std::optional<std::string> e =
        BodyWriter().integer(ext::version, ext::kVersion).text(ext::consumer, extension->consumer).finish();
    if (!e) return std::nullopt;
    // The object is reopened so that ack, wait and limit can be appended after the consumer. A
    // consumer that is not valid UTF-8 has already returned nullopt above.
    e->pop_back();  // the closing brace: the rest follows
    // With no ids to acknowledge, the ack member is left out entirely.
    if (!extension->ack.empty()) {
        e->push_back(',');
        appendJsonString(*e, ext::ack);
        *e += ":[";
        for (std::size_t i = 0; i < extension->ack.size(); ++i) {
            if (i > 0) e->push_back(',');
            // A single ack id that is not valid UTF-8 makes the whole request unbuildable.
            if (!appendJsonString(*e, extension->ack[i])) return std::nullopt;
        }
        e->push_back(']');
    }
    const auto number = [&](std::string_view key, std::int64_t value) {
        e->push_back(',');
        appendJsonString(*e, key);
        e->push_back(':');
        *e += std::to_string(value);
    };
    // wait and limit are always sent, unclamped; the defaults give "wait":0,"limit":1000.
    number(ext::wait, extension->waitMs);
    number(ext::limit, extension->limit);
    e->push_back('}');
    return appendExtension(std::move(body), e);
}

Body readProbeBody(std::string_view team, std::string_view tag, std::string_view key) {
    return appendExtension(readBody(team, tag, key), BodyWriter().integer(ext::version, ext::kVersion).finish());
}

ExtReply readExtReply(std::string_view body) {
    ExtReply out;
    out.envelope = readEnvelope(body);
    if (out.envelope.shape != Envelope::Shape::object) return out;
    // With exceptions disabled, text that is not JSON parses to a discarded value, which the
    // is_object test rejects.
    const json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return out;
    const auto marker = parsed.find(ext::kMember);
    if (marker == parsed.end() || !marker->is_object()) return out;
    const auto v = marker->find(ext::version);
    // A marker without an integer "v" is treated as no marker, so version stays nullopt.
    if (v == marker->end() || !v->is_number_integer()) return out;
    out.version = v->get<std::int64_t>();
    // A missing id, or one that is not a string, leaves out.id empty.
    if (const auto id = marker->find(ext::id); id != marker->end() && id->is_string()) out.id = id->get<std::string>();
    const auto list = marker->find(ext::messages);
    // Having no "messages" at all is not malformed; a sendMessage reply has none.
    if (list == marker->end()) return out;
    if (!list->is_array()) {
        out.malformedMessages = true;
        return out;
    }
    for (const json& m : *list) {
        const auto text = [&](std::string_view name) -> const std::string* {
            if (!m.is_object()) return nullptr;
            const auto it = m.find(name);
            return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
        };
        const std::string* id = text(ext::id);
        const std::string* sender = text(ext::sender);
        const std::string* content = text(ext::text);
        // The messages are read all or nothing: one bad entry discards the entries already
        // collected.
        if (id == nullptr || sender == nullptr || content == nullptr) {
            out.messages.clear();
            out.malformedMessages = true;
            return out;
        }
        out.messages.push_back({*id, *sender, *content});
    }
    return out;
}

}  // namespace velmora::wire
