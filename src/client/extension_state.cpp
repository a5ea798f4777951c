// The knowledge of the extension, ids, and the resend rule of a send with an id.

#include "client/extension_state.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "wire/protocol.hpp"
#include "wire/reply.hpp"
#include "wire/reply.hpp"

namespace velmora::detail {

namespace {

// Each thread has its own engine, seeded once on first use from eight random_device draws, so ids
// and jitter need no lock.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

std::string randomExtensionId() {
    auto& engine = generator();
    char text[wire::ext::kTokenLength + 1];
    // Two 64-bit draws, each written as 16 zero-padded lowercase hex digits, make the text; the
    // string is then cut to kTokenLength.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                  static_cast<unsigned long long>(engine()));
    return std::string(text, wire::ext::kTokenLength);
}

double jitterUnit() { return std::uniform_real_distribution<double>(0.0, 1.0)(generator()); }

std::chrono::milliseconds backoffDelay(int tries, double unit, std::chrono::milliseconds base,
                                       std::chrono::milliseconds cap) noexcept {
    // Worked: tries 3 gives 2 doublings, so a ceiling of 200 << 2 = 800 ms, and a unit of 0.5
    // waits 400 ms; tries 6 gives 6400, held to the 5000 ms cap. Clamping to 30 keeps the shift in
    // range, and tries of 0 or less act as 1.
    const int doublings = std::clamp(tries - 1, 0, 30);
    const auto ceiling = std::min<long long>(cap.count(), base.count() << doublings);
    const double u = std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(u * static_cast<double>(ceiling)));
}

bool outcomeUnknown(const ExchangeEnd& end) noexcept {
    // An exchange ended by process exit never counts as unknown, so it is never sent again.
    if (!end.failed || end.stopped) return false;
    return end.failure == Errc::timeout || end.failure == Errc::transport || end.failure == Errc::connect;
}

std::optional<bool> markerOf(std::string_view reply) {
    const wire::ExtReply read = wire::readExtReply(reply);
    // A version marker means honoured; an object reply whose "d" is present but which has no
    // marker means not honoured; anything else teaches nothing.
    if (read.version && *read.version >= 1) return true;
    if (read.envelope.shape == wire::Envelope::Shape::object && read.envelope.d != wire::Envelope::D::missing) {
        return false;
    }
    return std::nullopt;
}

SendTries::Step SendTries::finish(Result<bool> result) {
    Step step;
    step.kind = Step::Kind::done;
    step.result = std::move(result);
    return step;
}

SendTries::Step SendTries::again(Step::Kind kind) {
    Step step;
    step.kind = kind;
    step.delay = backoffDelay(tries_, jitterUnit());
    return step;
}

SendTries::Step SendTries::afterSend(const ExchangeEnd& end, std::string_view reply) {
    // Every exchange, probe or send, counts against kMaxSendTries.
    ++tries_;
    if (end.replied()) {
        if (const auto marker = markerOf(reply)) knowledge_.learn(*marker);
        Result<bool> outcome = readBoolOutcome(site_, end.httpStatus, reply, wire::readEnvelope(reply));
        // A service that says it cannot serve now (its database down) may have stored the
        // message or not; its id makes another try safe.
        if (!outcome && outcome.error().code == Errc::unavailable && knowledge_.get() == Support::yes &&
            tries_ < kMaxSendTries) {
            // Kept so that a later probe which ends the tries can report this refusal.
            failure_ = outcome.error();
            return again(Step::Kind::send);
        }
        return finish(std::move(outcome));
    }
    failure_ = exchangeFailure(site_, end);
    // Only a failure whose outcome is unknown is tried again; while support is unknown, a probe
    // first decides whether a resend is allowed.
    if (!outcomeUnknown(end) || tries_ >= kMaxSendTries) return finish(*failure_);
    switch (knowledge_.get()) {
        case Support::yes: return again(Step::Kind::send);
        case Support::unknown: return again(Step::Kind::probe);
        case Support::no: break;
    }
    return finish(*failure_);
}

SendTries::Step SendTries::afterProbe(const ExchangeEnd& end, std::string_view reply) {
    ++tries_;
    if (end.replied()) {
        const auto marker = markerOf(reply);
        if (marker) knowledge_.learn(*marker);
        // A confirmed marker resends at once, since a Step's delay defaults to zero.
        if (marker && *marker) {
            Step step;
            step.kind = Step::Kind::send;
            return step;
        }
        // A probe reply without a marker, or one that teaches nothing, ends with the last send's
        // failure, which is set because a probe step only follows afterSend's failure branches.
        return finish(*failure_);
    }
    if (!outcomeUnknown(end) || tries_ >= kMaxSendTries) return finish(*failure_);
    return again(Step::Kind::probe);
}

std::pair<std::string, std::string> splitClassicSender(std::string_view key) {
    // The last '#' splits, so "a#b#c" gives sender "a#b" and id "c".
    const auto hash = key.rfind('#');
    if (hash == std::string_view::npos) return {std::string(key), std::string()};
    return {std::string(key.substr(0, hash)), std::string(key.substr(hash + 1))};
}

}  // namespace velmora::detail
