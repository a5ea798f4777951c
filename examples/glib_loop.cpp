// GLib: the thread's RunLoop attached to the default main context, so that receiveMessages
// ticks inside g_main_loop_run, and its completions brought back to that thread. Ends once a
// message has arrived.
//
//   velmora_example_glib ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <cstdio>

#include <velmora/adapters/glib.hpp>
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

    GMainLoop* main = g_main_loop_new(nullptr, FALSE);
    velmora::glib::Attachment attached;                // a GSource on the default context
    client->receiveMessages("ann", velmora::glib::bringHome(nullptr, [&](const velmora::JsonValue& m) {
        if (m.empty()) return;
        show(m);
        client->stopTimers();
        g_main_loop_quit(main);
    }));
    g_main_loop_run(main);
    g_main_loop_unref(main);
    return 0;
}
