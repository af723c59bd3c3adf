// The window on a real display while transfer rows come, advance, end and go away as fast as a
// busy network makes them; a screen reader's client reads it meanwhile (tests/e2e/a11y.sh).
//
//   a11y_churn SECONDS
//
// Prints "ready" once the window is shown and "rows N" when done, N the rows that came and went.
#include "state/app_state.hpp"
#include "support/quiet_state.hpp"
#include "ui/main_window.hpp"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace lobbit;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("a11y_churn"));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

    test::TempDir tmp;
    auto state = test::quietState(tmp, std::chrono::milliseconds(30));
    state->handle(event::Peers{{PeerInfo{"b", "Анна", "android", {}}, PeerInfo{"c", "Борис", "mac", {}}}});

    ui::MainWindow window(*state, QStringLiteral("Рабочий"));
    window.show();
    std::printf("ready\n");
    std::fflush(stdout);

    // Waves: for a while each tick starts a few rows, then none until the list has emptied, so
    // that rows are made and removed, not only reused. Every tick moves each running row on; a
    // row ends after a few steps, as done, failed or cancelled, and the state removes it soon.
    int made = 0;
    int ticks = 0;
    std::vector<TransferInfo> running;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ++ticks;
        const bool wave = ticks % 20 < 8;
        for (int i = 0; wave && i < 1 + ticks % 3; ++i) {
            TransferInfo t;
            t.id = "t" + std::to_string(made);
            t.label = (made % 2 ? "← Анна: файл " : "→ Борис: файлы ") + std::to_string(made);
            t.incoming = made % 2;
            t.total = 1000;
            ++made;
            running.push_back(t);
            state->handle(event::Transfer{t});
        }
        for (auto it = running.begin(); it != running.end();) {
            it->sent += 250;
            if (it->sent >= it->total) {
                const int kind = std::stoi(it->id.substr(1)) % 3;
                if (kind == 0) it->done = true;
                if (kind == 1) it->error = "Соединение оборвано";
                if (kind == 2) it->cancelled = true;
            }
            state->handle(event::Transfer{*it});
            if (it->done || it->error || it->cancelled)
                it = running.erase(it);
            else
                ++it;
        }
    });
    tick.start(15);
    QTimer::singleShot(seconds * 1000, &app, [&] {
        tick.stop();
        // Let the last rows go, then leave the window still for a final reading.
        QTimer::singleShot(500, &app, [&] {
            std::printf("rows %d\n", made);
            std::fflush(stdout);
        });
    });
    return QApplication::exec();
}
