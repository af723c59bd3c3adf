#include "ui/hand_in.hpp"

#include "state/app_state.hpp"
#include "state/local_files.hpp"
#include "ui/app_delegate.hpp"
#include "ui/main_window.hpp"

#include <QTimer>

namespace lobbit::ui {

HandIn::HandIn(AppState& state, AppDelegate& delegate, std::chrono::milliseconds coldWait, QObject* parent)
    : QObject(parent), state_(state), delegate_(delegate), cold_(coldWait) {}

void HandIn::take(const QList<QUrl>& urls) {
    const QList<QUrl> files = localFiles(urls);
    if (files.isEmpty()) {
        delegate_.showMainWindow();
        return;
    }
    if (state_.peers().empty() && !cold_.hasExpired()) {
        openWhenDeviceOrTime(files);
        return;
    }
    delegate_.openFiles(files);
}

void HandIn::openWhenDeviceOrTime(const QList<QUrl>& files) {
    // The files go when the timer fires, once: at the end of the cold wait, or at once when the
    // first device appears. With the timer go its connections.
    auto* wait = new QTimer(this);
    wait->setSingleShot(true);
    connect(
        wait, &QTimer::timeout, this,
        [this, wait, files] {
            wait->deleteLater();
            delegate_.openFiles(files);
        },
        Qt::SingleShotConnection);
    connect(&state_, &AppState::peersChanged, wait, [this, wait] {
        if (!state_.peers().empty()) wait->start(0);
    });
    wait->start(std::chrono::ceil<std::chrono::milliseconds>(cold_.remainingTimeAsDuration()));
}

}  // namespace lobbit::ui
