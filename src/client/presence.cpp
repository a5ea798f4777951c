// The presence operations: initUser and receiveUsers as timers on the caller's run loop,
// getUsers and status as single blocking exchanges.

#include <velmora/velmora.hpp>

#include "wire/protocol.hpp"
#include "wire/reply.hpp"
#include "client/repeating.hpp"
#include "client/service_call.hpp"

namespace velmora {

namespace {

// The one blocking exchange every presence member but the outcome forms makes. It reads no
// setting: callers pass the state they report. An empty map for every failure; a record
// without a field separator is stored under the empty key.
StringMap reportStatus(const std::shared_ptr<const detail::Target>& target, const std::string& team,
                       const std::string& appCode, std::int64_t refreshRate, const std::string& userName,
                       const std::string& status, bool returnList, bool onlyOnlineUsers) {
    return detail::callMap(target, wire::Operation::refreshStatus,
                           wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList,
                                                   onlyOnlineUsers),
                           "");
}

}  // namespace

void Velmora::initUser(const std::string& team, const std::string& appCode, const std::string& userName,
                       std::int64_t refreshRate) {
    detail::repeatOnCallersLoop(statusInterval(), weak_from_this().lock(), timers_,
                                [team, appCode, userName, refreshRate](Velmora& self) {
                                    // `status` is read at each tick, so a change reaches running timers.
                                    (void)reportStatus(self.target_, team, appCode, refreshRate, userName,
                                                       self.status(), false, false);
                                });
}

StringMap Velmora::getUsers(const std::string& team, const std::string& appCode, const std::string& userName,
                            std::int64_t refreshRate, bool returnList, bool onlyOnlineUsers) {
    return reportStatus(target_, team, appCode, refreshRate, userName, status(), returnList, onlyOnlineUsers);
}

bool Velmora::receiveUsers(const std::string& team, const std::string& appCode, const std::string& userName,
                           std::int64_t refreshRate, ValueCallback completion) {
    return detail::repeatOnCallersLoop(
        timeInterval(), weak_from_this().lock(), timers_,
        [team, appCode, userName, refreshRate, completion = std::move(completion)](Velmora& self) {
            auto users = reportStatus(self.target_, team, appCode, refreshRate, userName, self.status(), true, false);
            if (!completion) return;
            try {
                completion(wire::toJson(std::move(users)));
            } catch (...) {
                // A completion that throws must not end the loop or the timer.
            }
        });
}

Result<StringMap> Velmora::refreshStatus(const std::string& team, const std::string& appCode,
                                         std::int64_t refreshRate, const std::string& userName,
                                         const std::string& status, bool returnList, bool onlyOnlineUsers) {
    return detail::callMapOutcome(
        target_, wire::Operation::refreshStatus,
        wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList, onlyOnlineUsers), "");
}

void Velmora::refreshStatus(const std::string& team, const std::string& appCode, std::int64_t refreshRate,
                            const std::string& userName, const std::string& status, bool returnList,
                            bool onlyOnlineUsers, std::function<void(Result<StringMap>)> done) {
    detail::callMapOutcomeAsync(
        target_, wire::Operation::refreshStatus,
        wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList, onlyOnlineUsers), "",
        weak_from_this().lock(), std::move(done));
}

StringMap Velmora::status(const std::string& team, const std::string& appCode, std::int64_t refreshRate,
                          const std::string& userName, const std::string& status, bool returnList,
                          bool onlyOnlineUsers) {
    return reportStatus(target_, team, appCode, refreshRate, userName, status, returnList,
                                 onlyOnlineUsers);
}

}  // namespace velmora
