// Tells the session's notification server of one finished reception, exactly as the desktop
// program does, and exits once it was told: tools/notification_shot.sh has dunst draw it.
#include "state/app_state_config.hpp"
#include "ui/notifier.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace lobbit;

// The state has no network and keeps its preferences in a temporary folder. That folder is
// declared before the state, so it is removed only after the state is gone.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    AppState::Config c;
    c.startNetwork = false;
    c.prefsFile = tmp.filePath(QStringLiteral("lobbit.conf"));
    auto state = AppState::makeUnshared(c);
    ui::Notifier notifier(*state, nullptr, QDBusConnection::sessionBus());

    ReceptionOutcome what;
    what.kind = ReceptionOutcome::Kind::files;
    what.from = "Galaxy S23";
    what.files = 3;
    what.status = "Принято от Galaxy S23: 3 файл(ов) → /home/anna/Загрузки/Lobbit";
    what.items = {"/home/anna/Загрузки/Lobbit/IMG_2041.jpg"};
    int tries = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The server is looked for every 100 ms. The 51st tick without it gives up, after about 5
        // seconds, with exit status 1.
        if (notifier.serverKnown()) {
            poll.stop();
            notifier.show(what);
        } else if (++tries > 50) {
            std::fputs("no notification server on the session bus\n", stderr);
            app.exit(1);
        }
    });
    // Connected before polling starts, so the signal cannot be missed. The event loop runs 300 ms
    // more before exit status 0.
    QObject::connect(&notifier, &ui::Notifier::sent, &app,
                     [&] { QTimer::singleShot(300, &app, [&] { app.exit(0); }); });
    poll.start(100);
    return app.exec();
}
