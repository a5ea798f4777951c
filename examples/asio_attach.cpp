// Boost.Asio: the thread's RunLoop attached to an io_context, so that receiveMessages ticks
// inside io.run(), and its completions brought back to that thread. Ends once a message has
// arrived: the timers stopped and the attachment gone, io.run() runs out of work.
//
//   velmora_example_asio_attach ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <memory>

#include <velmora/adapters/asio.hpp>
#include <velmora/velmora.hpp>

#include "common.hpp"

int main(int argc, char** argv) {
    auto client = example::clientWithMessageForAnn(argc, argv);
    if (!client) return 1;

    boost::asio::io_context io;
    auto attached = std::make_unique<velmora::asio::Attachment>(io);  // on the thread that runs io
    client->receiveMessages("ann", velmora::asio::bringHome(io.get_executor(), [&](const velmora::JsonValue& m) {
        if (!example::show(m)) return;
        client->stopTimers();
        attached.reset();                              // io.run() returns once nothing is pending
    }));
    io.run();
    return 0;
}
