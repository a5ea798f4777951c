// The arguments made ready before any call: the connection settings chosen from their
// three layers, the arguments read from files, and what no call could carry, told as usage
// errors. What the library checks itself (the origin, the client certificate and key) it
// reports at the first call, and the commands tell that as a usage error too.

#include "validate.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "input.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "wire/utf8.hpp"

namespace velmora::cli {

namespace {

// The library's own UTF-8 check: text it would refuse to send is refused here first, with
// the reason.
bool validUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const std::size_t n = wire::utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// Origin, CA file, certificate and key from the command line, else the environment, else
// the configuration file.
std::optional<int> chooseSettings(Arguments& args) {
    auto file = readConfigFile();
    if (const auto* problem = std::get_if<std::string>(&file)) {
        printError(*problem);
        return kUsage;
    }
    auto& common = args.common;
    common.given = choose(args.flags, environmentSettings([](const char* name) { return std::getenv(name); }),
                          std::get<Settings>(file));
    for (const auto& [name, value] : {std::pair{"origin", &common.origin}, std::pair{"ca-file", &common.caFile},
                                      std::pair{"cert", &common.clientCertificate},
                                      std::pair{"key", &common.clientKey}}) {
        if (const auto found = common.given.find(name); found != common.given.end()) *value = found->second.value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> validate(Arguments& args) {
    if (const auto exit = chooseSettings(args)) return exit;
    if (args.command == "send") {
        const auto message = readArgument(args.text, "TEXT", "send");
        if (!message) return kUsage;
        args.text = *message;
    }
    if (args.command == "put") {
        const auto json = readArgument(args.value, "VALUE", "put");
        if (!json) return kUsage;
        args.value = *json;
    }
    for (const auto* argument : {&args.from, &args.to, &args.text, &args.user, &args.team, &args.appCode, &args.tag,
                                 &args.key, &args.value, &args.common.status}) {
        if (!validUtf8(*argument)) {
            printError((args.command.empty() ? std::string("velmora") : args.command) +
                       ": arguments must be valid UTF-8 text (so must a file or standard input given as one)");
            return kUsage;
        }
    }
    return std::nullopt;
}

}  // namespace velmora::cli
