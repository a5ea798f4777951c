// The plain API with no event-loop library: a blocking send, then the messages polled by
// receiveMessages, whose ticks run on this thread's RunLoop, served from a poll(2) loop that
// could watch the application's own descriptors too. Ends once a message has arrived.
//
//   velmora_example_poll ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann, prints ann's messages as they arrive, and exits
// with 0 once one has arrived.

#include <poll.h>

#include <cstdio>

#include <velmora/velmora.hpp>

namespace {

bool done = false;

void show(const velmora::JsonValue& messages) {
    for (const auto& [from, text] : messages.items()) std::printf("message from %s: %s\n", from.c_str(), text.dump().c_str());
    if (!messages.empty()) done = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ORIGIN CA_FILE\n", argv[0]);
        return 2;
    }
    auto client = velmora::Velmora::create({argv[1], argv[2]});
    if (auto sent = client->sendMessage("bob", "ann", "hello from bob"); !sent) {
        std::fprintf(stderr, "%s\n", sent.error().message.c_str());
        return 1;
    }

    auto& loop = velmora::RunLoop::current();
    pollfd p{loop.descriptor(), POLLIN, 0};
    client->receiveMessages("ann", [post = loop.poster()](const velmora::JsonValue& m) {
        post([m] { show(m); });                        // on this thread
    });
    while (!done) {
        ::poll(&p, 1, -1);                             // plus the application's own descriptors
        if (p.revents & POLLIN) loop.serveDue();
    }
    client->stopTimers();
    return 0;
}
