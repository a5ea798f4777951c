// Qt 6: the thread's RunLoop attached to the application's event loop, so that
// receiveMessages ticks inside exec(), and its completions brought back to that thread.
// Ends once a message has arrived.
//
//   velmora_example_qt ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <cstdio>

#include <QCoreApplication>

#include <velmora/adapters/qt.hpp>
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

    QCoreApplication app(argc, argv);                  // QApplication in a program with windows
    velmora::qt::Attachment attached;                  // a QSocketNotifier on this thread
    client->receiveMessages("ann", velmora::qt::bringHome(&app, [&](const velmora::JsonValue& m) {
        if (m.empty()) return;
        show(m);                                       // dropped if `app` (the context) is gone
        client->stopTimers();
        app.quit();
    }));
    return app.exec();
}
