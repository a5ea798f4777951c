// GLib: the thread's RunLoop attached to the default main context, so that receiveMessages
// ticks inside g_main_loop_run, and its completions brought back to that thread. Ends once a
// message has arrived.
//
//   velmora_example_glib ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <velmora/adapters/glib.hpp>
#include <velmora/velmora.hpp>

#include "common.hpp"

int main(int argc, char** argv) {
    auto client = example::clientWithMessageForAnn(argc, argv);
    if (!client) return 1;

    GMainLoop* main = g_main_loop_new(nullptr, FALSE);
    velmora::glib::Attachment attached;                // a GSource on the default context
    client->receiveMessages("ann", velmora::glib::bringHome(nullptr, [&](const velmora::JsonValue& m) {
        if (!example::show(m)) return;
        client->stopTimers();
        g_main_loop_quit(main);
    }));
    g_main_loop_run(main);
    g_main_loop_unref(main);
    return 0;
}
