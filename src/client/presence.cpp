// The presence operations: initUser and receiveUsers as timers on the caller's run loop,
// getUsers and status as single blocking exchanges.

#include <velmora/velmora.hpp>

#include "client/client_state.hpp"
#include "client/repeating.hpp"
#include "client/service_call.hpp"
#include "wire/protocol.hpp"
#include "wire/records.hpp"
#include "wire/reply.hpp"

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

// A report as its attempts see it: the user name travels as a record key in the list
// replies, the status as its value.
detail::Call reportCall(const std::string& userName, const std::string& status) {
    detail::Call call(wire::Operation::refreshStatus);
    call.altered = wire::whyAltered({{"user name", userName, true}, {"status", status, false}},
                                    /*pathCarriesTextsExactly=*/false);
    return call;
}

// The report a timer's tick makes; a failure goes to the client's timer reports, and reads
// as the empty map the tick has always had.
StringMap reportFromTimer(const std::shared_ptr<const detail::Target>& target, const detail::TimerReports& reports,
                          std::string_view timer, const std::string& team, const std::string& appCode,
                          std::int64_t refreshRate, const std::string& userName, const std::string& status,
                          bool returnList) {
    auto outcome = detail::callMapOutcome(
        target, wire::Operation::refreshStatus,
        wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList, false), "");
    if (outcome) return std::move(*outcome);
    reports.report(timer, outcome.error());
    return {};
}

}  // namespace

void Velmora::setTimerFailureHandler(std::function<void(const TimerFailure&)> handler) {
    timerReports_->setHandler(std::move(handler));
}

void Velmora::initUser(const std::string& team, const std::string& appCode, const std::string& userName,
                       std::int64_t refreshRate) {
    detail::repeatOnCallersLoop(statusInterval(), weak_from_this().lock(), timers_,
                                [team, appCode, userName, refreshRate](Velmora& self) {
                                    // `status` is read at each tick, so a change reaches running timers.
                                    (void)reportFromTimer(self.target_, *self.timerReports_, "initUser", team,
                                                          appCode, refreshRate, userName, self.status(), false);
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
            auto users = reportFromTimer(self.target_, *self.timerReports_, "receiveUsers", team, appCode,
                                         refreshRate, userName, self.status(), true);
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
                                         const std::string& status, bool returnList, bool onlyOnlineUsers,
                                         const CallOptions& options) {
    return detail::callMapOutcome(
        target_, reportCall(userName, status),
        wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList, onlyOnlineUsers), "",
        {options, timerReports_->retryBudget});
}

void Velmora::refreshStatus(const std::string& team, const std::string& appCode, std::int64_t refreshRate,
                            const std::string& userName, const std::string& status, bool returnList,
                            bool onlyOnlineUsers, std::function<void(Result<StringMap>)> done,
                            const CallOptions& options) {
    detail::callMapOutcomeAsync(
        target_, reportCall(userName, status),
        wire::refreshStatusBody(team, appCode, refreshRate, userName, status, returnList, onlyOnlineUsers), "",
        weak_from_this().lock(), std::move(done), {options, timerReports_->retryBudget});
}

StringMap Velmora::status(const std::string& team, const std::string& appCode, std::int64_t refreshRate,
                          const std::string& userName, const std::string& status, bool returnList,
                          bool onlyOnlineUsers) {
    return reportStatus(target_, team, appCode, refreshRate, userName, status, returnList,
                                 onlyOnlineUsers);
}

}  // namespace velmora
