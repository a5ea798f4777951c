#pragma once
// What the loop examples share around the part they show: their arguments, a client that has
// just sent ann the message they wait for, and the printing of what arrives.

#include <cstdio>
#include <memory>

#include <velmora/velmora.hpp>

namespace example {

// From `PROGRAM ORIGIN CA_FILE`: a client of that service, once bob's "hello from bob" to ann
// is stored; nullptr (the reason printed) when the arguments or the send fail.
inline std::shared_ptr<velmora::Velmora> clientWithMessageForAnn(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ORIGIN CA_FILE\n", argv[0]);
        return nullptr;
    }
    auto client = velmora::Velmora::create({argv[1], argv[2]});
    if (auto sent = client->sendMessage("bob", "ann", "hello from bob"); !sent) {
        std::fprintf(stderr, "%s\n", sent.error().message.c_str());
        return nullptr;
    }
    return client;
}

// Prints each message; true when there was one.
inline bool show(const velmora::JsonValue& messages) {
    for (const auto& [from, text] : messages.items()) std::printf("message from %s: %s\n", from.c_str(), text.dump().c_str());
    return !messages.empty();
}

}  // namespace example
