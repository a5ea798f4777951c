// Boost.Asio: the thread's RunLoop attached to an io_context, so that receiveMessages ticks
// inside io.run(), and its completions brought back to that thread. Ends once a message has
// arrived: the timers stopped and the attachment gone, io.run() runs out of work.
//
//   velmora_example_asio_attach ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <cstdio>
#include <memory>

#include <velmora/adapters/asio.hpp>
#include <velmora/velmora.hpp>

namespace {

void show(const velmora::JsonValue& messages) {
    for (const auto& [from, text] : messages.items()) std::printf("message from %s: %s\n", from.c_str(), text.dump().c_str());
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

    boost::asio::io_context io;
    auto attached = std::make_unique<velmora::asio::Attachment>(io);  // on the thread that runs io
    client->receiveMessages("ann", velmora::asio::bringHome(io.get_executor(), [&](const velmora::JsonValue& m) {
        if (m.empty()) return;
        show(m);
        client->stopTimers();
        attached.reset();                              // io.run() returns once nothing is pending
    }));
    io.run();
    return 0;
}
