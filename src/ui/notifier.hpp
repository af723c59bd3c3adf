// Desktop notifications of what arrived, over org.freedesktop.Notifications: only while a
// server answers, never while the window is the active one, one on screen at a time (a flood
// is summed up in it), and no foreign text ever read as markup.
#pragma once

#include "state/app_state.hpp"
#include "state/desktop_services.hpp"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QTimer;

namespace lobbit::ui {

class Notifier : public QObject {
    Q_OBJECT
  public:
    struct Options {
        std::chrono::milliseconds joinWithin{10000};  // a later event joins the one on screen
        std::chrono::milliseconds minInterval{1000};  // between two updates of it
    };

    Notifier(AppState& state, std::shared_ptr<DesktopServices> services, QDBusConnection bus,
             Options options);
    Notifier(AppState& state, std::shared_ptr<DesktopServices> services, QDBusConnection bus)
        : Notifier(state, std::move(services), std::move(bus), Options{}) {}

    // While this window is the active one the user sees the rows: nothing is sent.
    void setWindow(QWidget* window) { window_ = window; }
    // A server owns the name or the bus would start one.
    bool serverKnown() const { return serverUp_; }

    void show(const ReceptionOutcome& what);

    // Plain text made inert for servers that read the body as markup.
    static QString escaped(const QString& text);

  Q_SIGNALS:
    // The server has been asked (for tests and tools that wait on the bus).
    void sent();

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

  private:
    // What one notification says and what its buttons do.
    struct Content {
        QString body;
        QString category;
        QStringList actions;  // key, label, key, label, …
        QHash<QString, std::function<void()>> run;
    };
    // The receptions the notification on screen stands for.
    struct Burst {
        int receptions = 0;
        int failures = 0;
        int files = 0;
        bool onlyFiles = true;
        std::set<std::string> senders;
        std::vector<std::filesystem::path> items;
        std::optional<ReceptionOutcome> first;
        std::string lastFailure;
    };

    static void add(Burst& b, const ReceptionOutcome& what);
    void lookForServer();
    void scheduleFlush();
    void flush();
    void forgetShown();
    Content contentOf(const Burst& b) const;
    Content single(const ReceptionOutcome& what) const;
    void addReveal(Content& c, const std::vector<std::filesystem::path>& items) const;

    std::shared_ptr<DesktopServices> services_;
    QDBusConnection bus_;
    Options options_;
    QPointer<QWidget> window_;
    QTimer* flushTimer_;

    bool serverUp_ = false;
    std::optional<bool> markup_;  // the server reads the body as markup; unknown until asked
    bool inFlight_ = false;       // a call is out; the next waits for its answer
    bool dirty_ = false;          // the burst changed since it was last sent
    uint shownId_ = 0;
    QElapsedTimer lastEvent_;
    QElapsedTimer lastSent_;
    Burst burst_;
    Burst fresh_;  // what came since the last call: shown anew if the user closes the old one
    QHash<QString, std::function<void()>> actions_;  // of the notification on screen
};

}  // namespace lobbit::ui
