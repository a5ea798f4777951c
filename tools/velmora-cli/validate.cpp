// The arguments checked before any call: what the library would refuse without saying why
// in terms of the command line, told as usage errors.

#include "validate.hpp"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "input.hpp"
#include "output.hpp"
#include "wire/utf8.hpp"

namespace velmora::cli {

namespace {

bool validOrigin(const std::string& origin) {
    for (const std::string scheme : {"https://", "http://"}) {
        if (origin.rfind(scheme, 0) == 0 && origin.size() > scheme.size() && origin[scheme.size()] != '/') {
            return true;
        }
    }
    return false;
}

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

}  // namespace

std::optional<int> validate(Arguments& args) {
    if (!args.common.origin.empty() && !validOrigin(args.common.origin)) {
        printError(std::string(std::getenv("VELMORA_ORIGIN") ? "--origin (or VELMORA_ORIGIN)" : "--origin") +
                   " must start with https:// or http:// followed by a host: " + args.common.origin);
        return kUsage;
    }
    if (!args.common.caFile.empty() && !std::ifstream(args.common.caFile)) {
        printError("cannot read the CA file " + args.common.caFile + " (given by " +
                   (std::getenv("VELMORA_CA_FILE") ? "--ca-file or VELMORA_CA_FILE" : "--ca-file") + ")");
        return kUsage;
    }
    if (!args.common.clientKey.empty() && args.common.clientCertificate.empty()) {
        printError("--key needs --cert");
        return kUsage;
    }
    for (const auto& [file, what] : {std::pair{&args.common.clientCertificate, "client certificate"},
                                     std::pair{&args.common.clientKey, "client key"}}) {
        if (!file->empty() && !std::ifstream(*file)) {
            printError(std::string("cannot read the ") + what + " " + *file);
            return kUsage;
        }
    }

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
