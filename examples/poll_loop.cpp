// The plain API with no event-loop library: a blocking send, then the messages polled by
// receiveMessages, whose ticks run on this thread's RunLoop, served from a poll(2) loop that
// could watch the application's own descriptors too. Ends once a message has arrived.
//
//   velmora_example_poll ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann, prints ann's messages as they arrive, and exits
// with 0 once one has arrived.

#include <poll.h>

#include <velmora/velmora.hpp>

#include "common.hpp"

namespace {

bool done = false;

}  // namespace

int main(int argc, char** argv) {
    auto client = example::clientWithMessageForAnn(argc, argv);
    if (!client) return 1;

    auto& loop = velmora::RunLoop::current();
    pollfd p{loop.descriptor(), POLLIN, 0};
    client->receiveMessages("ann", [post = loop.poster()](const velmora::JsonValue& m) {
        post([m] { done = example::show(m) || done; });  // on this thread
    });
    while (!done) {
        ::poll(&p, 1, -1);                             // plus the application's own descriptors
        if (p.revents & POLLIN) loop.serveDue();
    }
    client->stopTimers();
    return 0;
}
