// Boost.Asio: the outcome members as asynchronous operations, awaited in a coroutine. Each
// completes with a velmora::Result on the coroutine's executor, failures included.
//
//   velmora_example_asio_client ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann, fetches ann's messages once and prints them; exits
// with 0 when the message came back.

#include <cstdio>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velmora/adapters/asio.hpp>
#include <velmora/velmora.hpp>

namespace {

bool received = false;

void show(const velmora::StringMap& messages) {
    for (const auto& [from, text] : messages) std::printf("message from %s: \"%s\"\n", from.c_str(), text.c_str());
    received = !messages.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ORIGIN CA_FILE\n", argv[0]);
        return 2;
    }
    const velmora::ServiceConfig config{argv[1], argv[2]};

    boost::asio::io_context io;
    velmora::asio::Client<> client(io.get_executor(), velmora::Velmora::create(config));
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto sent = co_await client.asyncSendMessage("bob", "ann", "hello from bob", boost::asio::use_awaitable);
        if (!sent) std::cerr << sent.error().message << '\n';
        auto inbox = co_await client.asyncReceiveMessage("ann", boost::asio::use_awaitable);
        if (inbox) show(*inbox);
    }, boost::asio::detached);
    io.run();                                          // returns when the coroutine has ended
    return received ? 0 : 1;
}
