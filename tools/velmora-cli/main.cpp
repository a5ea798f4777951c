// velmora: a command-line client of a Velmora service. The command line is parsed, then
// checked, then handed to its command.

#include <cmath>
#include <cstdint>

#include "commands.hpp"
#include "parse.hpp"
#include "validate.hpp"

using namespace velmora::cli;

namespace {

int dispatch(const Arguments& args) {
    if (args.command == "send") return sendCommand(args.common, args.from, args.to, args.text);
    if (args.command == "inbox") return inboxCommand(args.common, args.user);
    if (args.command == "watch") return watchCommand(args.common, args.watching, args.user);
    if (args.command == "presence") {
        // A rate shorter than the heartbeat would let the service count the user as gone
        // between two reports.
        const auto rate = args.presenceRate.value_or(static_cast<std::int64_t>(std::ceil(args.present.heartbeat)));
        return presenceCommand(args.common, args.present, args.team, args.appCode, args.user, rate);
    }
    if (args.command == "users") return usersCommand(args.common, args.team, args.appCode, args.user, args.refreshRate, args.online);
    if (args.command == "put") return putCommand(args.common, args.team, args.tag, args.key, args.value);
    if (args.command == "get") return getCommand(args.common, args.team, args.tag, args.key);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (const auto exit = parse(argc, argv, args)) return *exit;
    if (const auto exit = validate(args)) return *exit;
    return dispatch(args);
}
