// The one way in from outside: the program's own files at a cold start, and what a later start
// or the file manager asks over the session bus (Open, Activate), all end here.
#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QUrl>

#include <chrono>

namespace lobbit {
class AppState;
}

namespace lobbit::ui {

class AppDelegate;

class HandIn : public QObject {
    Q_OBJECT
  public:
    // For `coldWait` from now, files wait for the first device or the rest of that time:
    // a program just started has found no device yet.
    HandIn(AppState& state, AppDelegate& delegate, std::chrono::milliseconds coldWait,
           QObject* parent = nullptr);

    // Files and folders of this machine among `urls` are sent; when there are none (Activate,
    // or only web links and the like) the window only comes forward.
    void take(const QList<QUrl>& urls);

  private:
    void openWhenDeviceOrTime(const QList<QUrl>& files);

    AppState& state_;
    AppDelegate& delegate_;
    QDeadlineTimer cold_;
};

}  // namespace lobbit::ui
