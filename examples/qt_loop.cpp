// Qt 6: the thread's RunLoop attached to the application's event loop, so that
// receiveMessages ticks inside exec(), and its completions brought back to that thread.
// Ends once a message has arrived.
//
//   velmora_example_qt ORIGIN CA_FILE
// Sends "hello from bob" from bob to ann and prints ann's messages until one has arrived.

#include <QCoreApplication>

#include <velmora/adapters/qt.hpp>
#include <velmora/velmora.hpp>

#include "common.hpp"

int main(int argc, char** argv) {
    auto client = example::clientWithMessageForAnn(argc, argv);
    if (!client) return 1;

    QCoreApplication app(argc, argv);                  // QApplication in a program with windows
    velmora::qt::Attachment attached;                  // a QSocketNotifier on this thread
    client->receiveMessages("ann", velmora::qt::bringHome(&app, [&](const velmora::JsonValue& m) {
        if (!example::show(m)) return;                // not run once `app` (the context) is gone
        client->stopTimers();
        app.quit();
    }));
    return app.exec();
}
