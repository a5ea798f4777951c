#include "handler.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <variant>

#include "wire/protocol.hpp"
#include "wire/records.hpp"
#include "wire/reply.hpp"

namespace velmora::service {

namespace {

using nlohmann::json;
namespace records = velmora::wire;
namespace member = velmora::wire::member;
namespace ext = velmora::wire::ext;

// A request the service cannot serve; becomes a 500 carrying `message`.
struct BadRequest {
    std::string message;
};

// A request the caller's certificate does not allow; a 500 like any refusal, so the wire
// does not change and the library sees no result.
struct Denied {
    std::string message;
};


// Texts in replies come from parsed JSON or from the database; should either ever hold
// bytes that are not UTF-8, they are replaced rather than failing the reply.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string textReply(std::string text) {
    return dump(json{{std::string(wire::kReplyMember), protectFromQuoteRemoval(std::move(text))}});
}

std::string boolReply(bool value) { return std::string(value ? wire::kTrueReply : wire::kFalseReply); }

// The reply text of receiveMessage may use what the envelope around an empty text and a
// protecting pair of quotes leave of the bound.
constexpr std::size_t kMessagesTextBudget = kMaxMessagesReply - wire::kEmptyTextReply.size() - 2;
constexpr std::size_t kListTextBudget = kMaxListReply - wire::kEmptyTextReply.size() - 2;
constexpr std::size_t kMaxIdDigits = 19;  // int64

bool nestedTooDeep(std::string_view body) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Built by appending: GCC 12 at -O3 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string quoted(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

// What the operation touches, checked against the certificate before anything is read or
// changed. `user` is the name the request acts as (a recipient, a sender, a reporting
// user); `team` the team whose data it reads or writes.
void allow(const Caller* caller, const std::string* user, const std::string* team) {
    if (caller == nullptr) return;
    if (caller->user.empty()) throw Denied{"the client certificate names no single user (common name)"};
    if (user != nullptr && *user != caller->user) {
        throw Denied{"the client certificate of " + quoted(std::string_view(caller->user).substr(0, 100)) + " does not allow acting as " +
                     quoted(std::string_view(*user).substr(0, 100))};
    }
    if (team != nullptr && !caller->memberOf(*team)) {
        throw Denied{"the client certificate of " + quoted(std::string_view(caller->user).substr(0, 100)) + " does not name the team " +
                     quoted(std::string_view(*team).substr(0, 100))};
    }
}

class Members {
public:
    explicit Members(const json& object) : object_(object) {}

    const json& any(std::string_view name) const {
        auto it = object_.find(name);
        if (it == object_.end()) throw BadRequest{"missing member " + quoted(name)};
        return *it;
    }
    const std::string& text(std::string_view name) const {
        const json& v = any(name);
        if (!v.is_string()) throw BadRequest{"member " + quoted(name) + " must be a string"};
        return v.get_ref<const std::string&>();
    }
    std::int64_t integer(std::string_view name) const {
        const json& v = any(name);
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw BadRequest{"member " + quoted(name) + " is out of range"};
            }
            return static_cast<std::int64_t>(u);
        }
        if (!v.is_number_integer()) throw BadRequest{"member " + quoted(name) + " must be an integer"};
        return v.get<std::int64_t>();
    }
    bool boolean(std::string_view name) const {
        const json& v = any(name);
        if (!v.is_boolean()) throw BadRequest{"member " + quoted(name) + " must be a boolean"};
        return v.get<bool>();
    }

private:
    const json& object_;
};

std::size_t recordCost(bool first, std::string_view key, std::string_view value) {
    // "|" becomes "~" in a value: one byte for one byte, the escaped size is unchanged.
    return (first ? 0 : records::kRecordSeparator.size()) + jsonEscapedSize(key) + 1 + jsonEscapedSize(value);
}

HttpReply refreshStatus(Storage& storage, const Members& m, const Caller* caller) {
    const std::string& team = m.text(member::team);
    const std::string& app = m.text(member::appCode);
    const std::int64_t refreshRate = m.integer(member::refreshRate);
    const std::string& user = m.text(member::userName);
    const std::string& status = m.text(member::status);
    const bool returnList = m.boolean(member::returnList);
    const bool onlyOnline = m.boolean(member::onlyOnlineUsers);
    // The list carries user|status records: a name that cannot be a record key, or a
    // status that cannot be a value, could never be listed, so it is not recorded either.
    if (!records::fitsKey(user)) throw BadRequest{std::string(member::userName) + " cannot hold \"|\" or \"\xC2\xA7\""};
    if (!records::fitsValue(status)) throw BadRequest{std::string(member::status) + " cannot hold \"\xC2\xA7\""};
    // One report must not be able to make a team's list too large to read.
    if (user.size() > kMaxUserName) {
        throw BadRequest{std::string(member::userName) + " longer than " + std::to_string(kMaxUserName) + " bytes"};
    }
    if (status.size() > kMaxStatus) throw BadRequest{std::string(member::status) + " longer than " + std::to_string(kMaxStatus) + " bytes"};
    // The report is the caller's own presence, and the list its team's.
    allow(caller, &user, &team);

    storage.reportPresence(team, app, user, status, refreshRate);
    std::string text;
    if (returnList) {
        // The most recently seen users first, as many as the reply bound holds (the caller,
        // who has just reported, always); then listed by name.
        std::size_t used = 0;
        auto listed = storage.users(team, app, onlyOnline, [&](const UserStatus& u) {
            if (!records::fitsKey(u.user) || !records::fitsValue(u.status)) return true;  // skipped below
            const std::size_t cost = recordCost(used == 0, u.user, u.status);
            if (used + cost > kListTextBudget) return false;
            used += cost;
            return true;
        });
        std::sort(listed.begin(), listed.end(), [](const UserStatus& a, const UserStatus& b) { return a.user < b.user; });
        for (const UserStatus& u : listed) {
            if (records::fitsKey(u.user) && records::fitsValue(u.status)) records::appendRecord(text, u.user, u.status);
        }
    }
    return {200, textReply(std::move(text))};
}

// The extension object of a request that asks for version 1 or later; null for a classic
// request (no "ext", or a version below 1). A malformed one is refused like any member.
const json* extensionOf(const json& request) {
    const auto it = request.find(ext::kMember);
    if (it == request.end()) return nullptr;
    if (!it->is_object()) throw BadRequest{"member " + quoted(ext::kMember) + " must be an object"};
    const auto v = it->find(ext::version);
    if (v == it->end() || !v->is_number_integer()) {
        throw BadRequest{"member " + quoted(ext::kMember) + " must carry an integer " + quoted(ext::version)};
    }
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() < 1 : v->get<std::int64_t>() < 1) return nullptr;
    return &*it;
}

std::string extMember(std::string_view name) {
    const std::string path = std::string(ext::kMember) + "." + std::string(name);
    return quoted(std::string_view(path));
}

// The marker beside "d": the version this service honours and what the operation adds.
std::string withMarker(std::string body, json marker = json::object()) {
    marker[std::string(ext::version)] = ext::kVersion;
    body.pop_back();  // the envelope's closing brace
    body += ",";
    body += quoted(ext::kMember);
    body += ":";
    body += dump(marker);
    body += "}";
    return body;
}

// What a classic fetch writes for a text that holds "§", which records cannot carry: each
// one as U+FFFD. The one lossy case of an extended sender and a classic receiver.
std::string recordText(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(records::kRecordSeparator, from)) != std::string_view::npos;
         from = at + records::kRecordSeparator.size()) {
        out.append(text.substr(from, at - from)).append("\xEF\xBF\xBD");
    }
    if (from == 0) return std::string(text);
    out.append(text.substr(from));
    return out;
}

// An extended fetch reply: {"d":"","ext":{"messages":[...],"v":1}}, its size bounded as a
// classic one's. What one message adds to it:
constexpr std::string_view kLeasedReplyShell = R"({"d":"","ext":{"messages":[],"v":1}})";
constexpr std::string_view kLeasedMessageShell = R"({"id":"","sender":"","text":""},)";
std::size_t leasedCost(std::string_view sender, std::string_view text) {
    return kLeasedMessageShell.size() + kMaxIdDigits + jsonEscapedSize(sender) + jsonEscapedSize(text);
}
constexpr std::size_t kLeasedBudget = kMaxMessagesReply - kLeasedReplyShell.size();

// Whether a message can travel alone in a reply of either kind of fetch.
bool fitsOneReply(std::string_view sender, std::string_view text) {
    const std::string widestKey = std::string(sender) + "#" + std::string(kMaxIdDigits, '9');
    return recordCost(true, widestKey, recordText(text)) <= kMessagesTextBudget &&
           leasedCost(sender, text) <= kLeasedBudget;
}

// A send's reply: its boolean, and for an extended send the marker with what became of its
// id (`outcome`, when there is one to tell).
HttpReply sendReply(bool extended, bool ok, std::string_view outcome = {}) {
    if (!extended) return {200, boolReply(ok)};
    json marker = json::object();
    if (!outcome.empty()) marker[std::string(ext::id)] = outcome;
    return {200, withMarker(boolReply(ok), std::move(marker))};
}

// A request read and checked: its reply, or a send that passed every check and is for the
// store (which answers it through sentReply).
using Dispatched = std::variant<HttpReply, Storage::Send>;

Dispatched sendMessage(const Members& m, const json* extension, const Caller* caller) {
    const std::string& recipient = m.text(member::recipient);
    const std::string& sender = m.text(member::sender);
    const std::string& text = m.text(member::message);
    const std::string* id = nullptr;
    if (extension != nullptr) {
        const auto it = extension->find(ext::id);
        if (it == extension->end() || !it->is_string() || !ext::isToken(it->get_ref<const std::string&>())) {
            throw BadRequest{"member " + extMember(ext::id) + " must be 32 lowercase hexadecimal digits"};
        }
        id = &it->get_ref<const std::string&>();
    }
    allow(caller, &sender, nullptr);
    // A classic send's text must fit in a record; an extended one's travels exactly (a
    // classic fetch writes its "§" as U+FFFD).
    const bool extended = id != nullptr;
    if (!records::fitsKey(sender) || (!extended && !records::fitsValue(text))) return sendReply(extended, false);
    // A message that could not travel alone within the reply bound would never be
    // delivered; refuse it now, while the sender can still be told.
    if (!fitsOneReply(sender, text)) return sendReply(extended, false);
    Storage::Send send{recipient, sender, text, std::nullopt};
    if (id != nullptr) send.messageId = *id;
    return send;
}

// The reply to a stored send; a stored (not repeated) message wakes its recipient's fetches.
HttpReply sentReply(Wakeups& wakeups, const Storage::Send& send, const Storage::Queued& queued) {
    const bool extended = send.messageId.has_value();
    if (queued.duplicate) return sendReply(extended, true, ext::kDuplicate);
    wakeups.wake(send.recipient);
    return sendReply(extended, true, extended ? ext::kStored : std::string_view{});
}

HttpReply receiveMessage(Storage& storage, const Members& m, const Caller* caller) {
    const std::string& recipient = m.text(member::recipient);
    allow(caller, &recipient, nullptr);
    std::string text;
    // The predicate only measures: if the transaction fails after it, no reply is sent
    // and the messages stay queued.
    const auto taken = storage.takeMessages(recipient, [used = std::size_t{0}](const Message& message) mutable {
        const std::size_t cost =
            recordCost(used == 0, messageKey(message.sender, message.id), recordText(message.text));
        if (used + cost > kMessagesTextBudget) return false;
        used += cost;
        return true;
    });
    for (const Message& message : taken) {
        records::appendRecord(text, messageKey(message.sender, message.id), recordText(message.text));
    }
    return {200, textReply(std::move(text))};
}

std::int64_t extInteger(const json& extension, std::string_view name, std::int64_t fallback) {
    const auto it = extension.find(name);
    if (it == extension.end()) return fallback;
    if (!it->is_number_integer()) throw BadRequest{"member " + extMember(name) + " must be an integer"};
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

HttpReply leaseMessages(Storage& storage, Wakeups& wakeups, const Members& m, const json& extension,
                        const Caller* caller) {
    const std::string& recipient = m.text(member::recipient);
    const auto consumer = extension.find(ext::consumer);
    if (consumer == extension.end() || !consumer->is_string() ||
        !ext::isToken(consumer->get_ref<const std::string&>())) {
        throw BadRequest{"member " + extMember(ext::consumer) + " must be 32 lowercase hexadecimal digits"};
    }
    std::vector<std::int64_t> acknowledged;
    if (const auto ack = extension.find(ext::ack); ack != extension.end()) {
        if (!ack->is_array()) throw BadRequest{"member " + extMember(ext::ack) + " must be an array of message ids"};
        acknowledged.reserve(ack->size());
        for (const json& id : *ack) {
            if (!id.is_string() || !ext::isMessageNumber(id.get_ref<const std::string&>())) {
                throw BadRequest{"member " + extMember(ext::ack) + " must be an array of message ids"};
            }
            acknowledged.push_back(std::stoll(id.get_ref<const std::string&>()));
        }
    }
    const std::int64_t wait = std::clamp<std::int64_t>(extInteger(extension, ext::wait, 0), 0, ext::kMaxWaitMs);
    const std::int64_t limit = extInteger(extension, ext::limit, ext::kDefaultLimit);
    if (limit < 0 || limit > ext::kMaxLimit) {
        throw BadRequest{"member " + extMember(ext::limit) + " must lie in 0.." + std::to_string(ext::kMaxLimit)};
    }
    allow(caller, &recipient, nullptr);
    // Taken before the queue is looked at: a message queued from here on wakes the held fetch.
    const std::uint64_t ticket = wakeups.ticket(recipient);
    const auto leased = storage.leaseMessages(recipient, consumer->get_ref<const std::string&>(), acknowledged, limit,
                                              [used = std::size_t{0}](const Message& message) mutable {
                                                  const std::size_t cost = leasedCost(message.sender, message.text);
                                                  // The first goes alone even past the bound (a
                                                  // message stored by an older service), so
                                                  // that it cannot block the queue.
                                                  if (used > 0 && used + cost > kLeasedBudget) return false;
                                                  used += cost;
                                                  return true;
                                              });
    json list = json::array();
    for (const Message& message : leased) {
        list.push_back({{std::string(ext::id), std::to_string(message.id)},
                        {std::string(ext::sender), message.sender},
                        {std::string(ext::text), message.text}});
    }
    HttpReply reply{200, withMarker(std::string(wire::kEmptyTextReply), json{{std::string(ext::messages), std::move(list)}})};
    if (leased.empty() && limit > 0 && wait > 0) {
        reply.holdMs = wait;
        reply.holdRecipient = recipient;
        reply.holdTicket = ticket;
    }
    return reply;
}

HttpReply write(Storage& storage, const Members& m, const Caller* caller) {
    const std::string& team = m.text(member::team);
    const std::string& tag = m.text(member::tag);
    const std::string& key = m.text(member::key);
    const json& value = m.any(member::value);
    allow(caller, nullptr, &team);
    // What read would answer must fit in a record; otherwise the value could be stored but
    // never read back.
    if (!records::fitsValue(readForm(value))) return {200, boolReply(false)};
    storage.writeValue(team, tag, key, dump(value));
    return {200, boolReply(true)};
}

HttpReply read(Storage& storage, const Members& m, const Caller* caller) {
    const std::string& team = m.text(member::team);
    const std::string& tag = m.text(member::tag);
    const std::string& key = m.text(member::key);
    allow(caller, nullptr, &team);
    std::string text;
    if (const auto stored = storage.readValue(team, tag, key)) {
        const json value = json::parse(*stored, nullptr, false);
        // Only a database edited by hand holds something else; it reads as nothing stored.
        if (!value.is_discarded()) {
            const std::string form = readForm(value);
            if (records::fitsValue(form)) records::appendBareValue(text, form);
        }
    }
    return {200, textReply(std::move(text))};
}

Dispatched dispatch(Storage& storage, Wakeups& wakeups, std::string_view operation, std::string_view body,
                    const Caller* caller) {
    using Operation = HttpReply (*)(Storage&, const Members&, const Caller*);
    Operation op = nullptr;
    const auto named = wire::operationNamed(operation);
    if (!named) throw BadRequest{"unknown operation " + quoted(operation.substr(0, 100))};
    switch (*named) {
        case wire::Operation::refreshStatus: op = refreshStatus; break;
        case wire::Operation::sendMessage: break;
        case wire::Operation::receiveMessage: op = receiveMessage; break;
        case wire::Operation::write: op = write; break;
        case wire::Operation::read: op = read; break;
    }
    if (body.size() > kMaxRequestBody) {
        throw BadRequest{"request body larger than " + std::to_string(kMaxRequestBody) + " bytes"};
    }
    // The JSON reader takes a NUL byte for the end of its input, which would let whatever
    // follows a valid document pass unseen; JSON text cannot hold one.
    if (body.find('\0') != std::string_view::npos) throw BadRequest{"request body is not JSON (it holds a NUL byte)"};
    if (nestedTooDeep(body)) throw BadRequest{"request body nested deeper than " + std::to_string(kMaxNesting)};
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) throw BadRequest{"request body is not JSON"};
    if (!request.is_object()) throw BadRequest{"request body is not a JSON object"};
    const Members members(request);
    const json* extension = extensionOf(request);
    if (*named == wire::Operation::sendMessage) return sendMessage(members, extension, caller);
    if (extension == nullptr) return op(storage, members, caller);
    if (*named == wire::Operation::receiveMessage) return leaseMessages(storage, wakeups, members, *extension, caller);
    HttpReply reply = op(storage, members, caller);
    reply.body = withMarker(std::move(reply.body));
    return reply;
}

}  // namespace

Handler::Handler(Storage& storage) : storage_(storage) {
    storage_.watchQueues([this](std::string_view recipient) { wakeups_.wake(recipient); },
                         [this] { wakeups_.wakeAll(); });
}

Handler::~Handler() { storage_.watchQueues({}, {}); }

namespace {

// The reply to a request that failed with `error`. Building an error reply can itself fail
// (memory); then a fixed text needs no allocation beyond the reply.
HttpReply failure(const std::exception_ptr& error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const BadRequest& e) {
            return {500, errorBody(e.message), Outcome::refused};
        } catch (const Denied& e) {
            return {500, errorBody(e.message, wire::refusal::kDenied), Outcome::denied};
        } catch (const StoppingError& e) {
            return {500, errorBody(e.what(), wire::refusal::kUnavailable), Outcome::refused};
        } catch (const RefusedError& e) {
            return {500, errorBody(e.what(), wire::refusal::kQuotaExceeded), Outcome::refused};
        } catch (const StorageError& e) {
            return {500, errorBody(std::string("storage: ") + e.what(), wire::refusal::kUnavailable),
                    Outcome::storeError};
        } catch (const std::bad_alloc&) {
            return {500, errorBody("out of memory"), Outcome::refused};
        } catch (const std::exception& e) {
            return {500, errorBody(std::string("internal error: ") + e.what()), Outcome::refused};
        } catch (...) {
            return {500, errorBody("internal error"), Outcome::refused};
        }
    } catch (...) {
        return {500, R"({"Message":"internal error"})", Outcome::refused};
    }
}

}  // namespace

void Handler::start(std::string_view operation, std::string_view body, const Caller* caller,
                    const Answer& answer) noexcept {
    std::optional<Storage::Send> send;
    HttpReply reply;
    try {
        Dispatched dispatched = dispatch(storage_, wakeups_, operation, body, caller);
        if (auto* s = std::get_if<Storage::Send>(&dispatched)) {
            send.emplace(std::move(*s));
        } else {
            reply = std::move(std::get<HttpReply>(dispatched));
        }
    } catch (...) {
        reply = failure(std::current_exception());
    }
    if (!send) return answer(std::move(reply));
    Storage::Sent then;
    try {
        then = [this, answer](const Storage::Send& s, std::exception_ptr error, Storage::Queued queued) noexcept {
            if (error) return answer(failure(error));
            try {
                answer(sentReply(wakeups_, s, queued));
            } catch (...) {
                answer(failure(std::current_exception()));
            }
        };
    } catch (...) {
        return answer(failure(std::current_exception()));
    }
    storage_.queueMessageThen(std::move(*send), std::move(then));
}

HttpReply Handler::handle(std::string_view operation, std::string_view body, const Caller* caller) noexcept {
    // A send may be answered on the store's own thread; this thread waits for that answer.
    struct Wait {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<HttpReply> reply;
    } wait;
    start(operation, body, caller, [&wait](HttpReply reply) noexcept {
        std::lock_guard lock(wait.mutex);
        wait.reply.emplace(std::move(reply));
        wait.answered.notify_one();
    });
    std::unique_lock lock(wait.mutex);
    wait.answered.wait(lock, [&] { return wait.reply.has_value(); });
    return std::move(*wait.reply);
}

std::optional<std::int64_t> Handler::messagesWaiting() noexcept {
    try {
        return storage_.messagesWaiting();
    } catch (...) {
        return std::nullopt;
    }
}

bool Caller::memberOf(std::string_view team) const {
    return std::find(teams.begin(), teams.end(), team) != teams.end();
}

std::string errorBody(std::string_view message, std::string_view type) {
    json body{{std::string(wire::kRefusalMessage), message}};
    if (!type.empty()) body[std::string(wire::kRefusalType)] = type;
    return dump(body);
}

std::string protectFromQuoteRemoval(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string wrapped;
        wrapped.reserve(text.size() + 2);
        wrapped.push_back('"');
        wrapped.append(text);
        wrapped.push_back('"');
        return wrapped;
    }
    return text;
}

std::size_t jsonEscapedSize(std::string_view text) noexcept {
    std::size_t size = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
                size += 2;
                break;
            default:
                size += c < 0x20 ? 6 : 1;  // \u00XX
        }
    }
    return size;
}

std::string readForm(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return dump(value);
}

std::string messageKey(std::string_view sender, std::int64_t id) {
    std::string key(sender);
    key.push_back('#');
    key += std::to_string(id);
    return key;
}

}  // namespace velmora::service
