// libuv: the thread's RunLoop attached to a uv loop, so that receiveMessages ticks inside
// uv_run, and its completions brought back to that thread. Ends once a message has arrived:
// the timers stopped and the attachment closed, uv_run runs out of handles.
//
//   velmora_example_libuv ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <velmora/adapters/libuv.hpp>
#include <velmora/velmora.hpp>

#include "common.hpp"

int main(int argc, char** argv) {
    auto client = example::clientWithMessageForAnn(argc, argv);
    if (!client) return 1;

    uv_loop_t* loop = uv_default_loop();
    velmora::uv::Attachment attached(loop);            // close() it to let uv_run return
    client->receiveMessages("ann", velmora::uv::bringHome([&](const velmora::JsonValue& m) {
        if (!example::show(m)) return;
        client->stopTimers();
        attached.close();
    }));
    uv_run(loop, UV_RUN_DEFAULT);
    return 0;
}
