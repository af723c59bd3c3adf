// The one application-wide state: what the tray item and the window show, the two persisted
// switches, the reaction to every network event, and the operations the interface calls.
// It lives on the Qt main thread; the network service runs on threads of its own and reaches
// it only through queued calls, and calls into the service are posted to the service's queue.
#pragma once

#include "discovery/net_event.hpp"
#include "state/desktop_services.hpp"
#include "state/peers_model.hpp"
#include "state/prefs.hpp"
#include "state/transfers_model.hpp"
#include "transfer/send_item.hpp"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class QTimer;

namespace lobbit {

class EventInbox;
class MainQueue;
class Net;
class Runtime;
struct SendOutcome;

class AppState : public QObject {
    Q_OBJECT
  public:
    // How an instance is made (state/app_state_config.hpp, which brings the network's options).
    struct Config;

    // The program's instance, made on first use and kept for its life. It is a QObject: the
    // first call must come from the main thread, whose event loop it lives in.
    static AppState& shared();
    // Where shared() takes its services and settings from; call before the first shared().
    static void configureShared(Config config);
    // An instance of its own beside shared(), with its own network service: for tests,
    // benchmarks and screenshots; the program itself never uses this.
    static std::unique_ptr<AppState> makeUnshared(Config config);
    ~AppState() override;

    const std::vector<PeerInfo>& peers() const { return peers_->peers(); }
    const std::vector<TransferInfo>& transfers() const { return transfers_->rows(); }
    PeersModel& peersModel() const { return *peers_; }
    TransfersModel& transfersModel() const { return *transfers_; }
    const QString& status() const { return status_; }
    const QList<QUrl>& pendingUrls() const { return pendingUrls_; }
    bool receiveOn() const { return receiveOn_; }
    bool sendOn() const { return sendOn_; }

    // The window writes these two directly.
    void setStatus(const QString& text);
    void setPendingUrls(const QList<QUrl>& urls);

    void setReceive(bool on);
    void setSend(bool on);
    // Files and folders handed in from outside (the file manager, "Open With", a second start).
    void handleExternal(const QList<QUrl>& urls);
    // The one check of the sending switch: when it is off, says so in the status (`refusal`, or
    // the general text) and returns false.
    bool sendAllowed(const QString& refusal = {});
    void sendTo(const PeerInfo& peer, const QList<QUrl>& urls, const QString& link, const QString& text);
    void cancel(const QString& tid);

    void handle(const NetEvent& event);
    // The web address a received link opens in the browser, if any: only http and https, or
    // text without a scheme (https is put in front). Every other scheme is never opened.
    static std::optional<QUrl> browserURL(const QString& text);

    // The network service; call into it only through its queue.
    const std::shared_ptr<Net>& net() const { return net_; }
    // Ends the network side cleanly (listener, browser, receptions); the state stays readable.
    void shutdownNetwork();
    bool isCancelled(const std::string& tid) const;

  Q_SIGNALS:
    void peersChanged();
    void transfersChanged();
    void statusChanged();
    void pendingUrlsChanged();
    void receiveOnChanged();
    void sendOnChanged();
    // A reception ended (files saved, a link or a text, or a failure): for notifications.
    void received(const lobbit::ReceptionOutcome& what);

  private:
    explicit AppState(Config config);
    void startNetwork();
    // What the status says while files wait for a click on a device.
    QString pendingText() const;
    std::string addOutgoingRow(const PeerInfo& peer, const char* what);
    void sendFiles(const PeerInfo& peer, const QList<QUrl>& urls, const QString& link, const QString& text);
    void walkFinished(const std::string& tid, const PeerInfo& peer, std::vector<SendItem> items,
                      const QString& link, const QString& text);
    void startSend(const std::string& tid, const PeerInfo& peer, std::vector<SendItem> items,
                   const QString& link, const QString& text);
    void linkReceived(const QString& text, const QString& from);
    void reveal(const std::vector<std::filesystem::path>& items);
    void flushReveal();
    void sendFinished(const std::string& tid, const std::string& peerName, const SendOutcome& outcome);

    std::unique_ptr<const Config> config_;
    Prefs prefs_;
    std::shared_ptr<MainQueue> queue_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<Net> net_;
    std::shared_ptr<EventInbox> inbox_;

    PeersModel* peers_;
    TransfersModel* transfers_;
    QString status_;
    QList<QUrl> pendingUrls_;
    bool receiveOn_ = true;
    bool sendOn_ = true;

    struct CancelSet;
    std::shared_ptr<CancelSet> cancelled_;  // cancelledTids: read by sending tasks too
    bool networkDown_ = false;

    std::set<std::string> walking_;  // sends whose folders are still being walked
    // Whether each received link went to the browser, oldest first, until its status arrives.
    std::optional<std::chrono::steady_clock::time_point> lastBrowserStart_;
    std::optional<std::chrono::steady_clock::time_point> lastReveal_;
    std::vector<std::filesystem::path> revealPending_;
    QTimer* revealTimer_ = nullptr;
};

}  // namespace lobbit
