// libuv: the thread's RunLoop attached to a uv loop, so that receiveMessages ticks inside
// uv_run, and its completions brought back to that thread. Ends once a message has arrived:
// the timers stopped and the attachment closed, uv_run runs out of handles.
//
//   velmora_example_libuv ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <cstdio>

#include <velmora/adapters/libuv.hpp>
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

    uv_loop_t* loop = uv_default_loop();
    velmora::uv::Attachment attached(loop);            // close() it to let uv_run return
    client->receiveMessages("ann", velmora::uv::bringHome([&](const velmora::JsonValue& m) {
        if (m.empty()) return;
        show(m);
        client->stopTimers();
        attached.close();
    }));
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
