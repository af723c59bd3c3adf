#include "state/app_state.hpp"

#include "state/app_state_config.hpp"

#include "connection/proto_err.hpp"
#include "runtime.hpp"
#include "state/event_inbox.hpp"
#include "state/local_files.hpp"
#include "transfer/display_text.hpp"
#include "transfer/outgoing.hpp"

#include <asio/post.hpp>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>
#include <set>

namespace lobbit {

namespace {

const QString kReceiveOnText = QStringLiteral("Приём файлов включён");
const QString kReceiveOffText =
    QStringLiteral("Приём файлов выключен — этот компьютер не виден другим устройствам");
const QString kSendOnText = QStringLiteral("Отправка включена");
const QString kSendOffText = QStringLiteral("Отправка выключена — сброс файлов и Enter игнорируются");
// The statuses that say no device is nearby all start so: once one appears they are stale.
const QString kNoDevices = QStringLiteral("Нет устройств рядом — ");
const QString kSendRefused =
    QStringLiteral("Отправка выключена — включите «Отправку» в окне или в меню значка на панели");

const QString kLinkOpenedTail = QStringLiteral(" — открыта в браузере (и в буфере)");
const QString kLinkCopiedTail = QStringLiteral(" — скопирована в буфер");
const std::string kNothingToSend = "нет файлов для отправки";
const QString kNothingToSendStatus = QStringLiteral("Отправка не удалась: ") + QString::fromStdString(kNothingToSend);
// A stranger may finish any number of receptions: the reveal that collects them shows this many.
constexpr std::size_t kRevealMaxItems = 1000;

std::mutex sharedLock;
std::optional<AppState::Config> sharedConfig;

bool anyFileOrFolder(const QList<QUrl>& urls) {
    for (const auto& path : localPaths(urls)) {
        std::error_code ec;
        const auto st = std::filesystem::status(path, ec);
        if (std::filesystem::is_regular_file(st) || std::filesystem::is_directory(st)) return true;
    }
    return false;
}

double systemSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The scheme a text starts with, lower case, or nothing. "host:port", "host:port/path" and the
// like are addresses without one: a name with a dot (or "localhost") before a port number.
std::optional<QString> schemeOf(const QString& text) {
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression port(QStringLiteral("^[0-9]{1,5}(?:[/?#].*)?$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const auto m = scheme.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QString name = m.captured(1).toLower();
    const bool hostLike = name.contains('.') || name == QStringLiteral("localhost");
    if (hostLike && port.match(m.captured(2)).hasMatch()) return std::nullopt;
    return name;
}

}  // namespace

// Read by the sending tasks, written on the main thread.
struct AppState::CancelSet {
    mutable std::mutex lock;
    std::set<std::string> tids;
    bool contains(const std::string& tid) const {
        std::lock_guard guard(lock);
        return tids.count(tid) > 0;
    }
};

void AppState::configureShared(Config config) {
    std::lock_guard guard(sharedLock);
    sharedConfig = std::move(config);
}

AppState& AppState::shared() {
    // A QObject belongs to the thread that makes it: this one must be the main thread's, where
    // its queued calls and timers run. Kept for the process.
    static AppState* instance = [] {
        Q_ASSERT(QCoreApplication::instance() &&
                 QThread::currentThread() == QCoreApplication::instance()->thread());
        std::lock_guard guard(sharedLock);
        return new AppState(sharedConfig.value_or(Config{}));
    }();
    return *instance;
}

std::unique_ptr<AppState> AppState::makeUnshared(Config config) {
    return std::unique_ptr<AppState>(new AppState(std::move(config)));
}

AppState::AppState(Config config)
    : config_(std::make_unique<const Config>(std::move(config))),
      prefs_(config_->prefsFile),
      queue_(std::make_shared<MainQueue>(this)),
      peers_(new PeersModel(this)),
      transfers_(new TransfersModel(config_->cleanupDelay, this)),
      cancelled_(std::make_shared<CancelSet>()) {
    // The views listen to the models; these two stay for those that only redraw.
    auto relay = [this](QAbstractItemModel* model, void (AppState::*changed)()) {
        connect(model, &QAbstractItemModel::rowsInserted, this, changed);
        connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
        connect(model, &QAbstractItemModel::rowsMoved, this, changed);
        connect(model, &QAbstractItemModel::dataChanged, this, changed);
        connect(model, &QAbstractItemModel::modelReset, this, changed);
    };
    relay(peers_, &AppState::peersChanged);
    relay(transfers_, &AppState::transfersChanged);
    receiveOn_ = prefs_.boolValue(Prefs::kReceiveOn);
    sendOn_ = prefs_.boolValue(Prefs::kSendOn);
    runtime_ = std::make_unique<Runtime>();
    Net::Options options = config_->net;
    if (!options.connectionExecutor)
        options.connectionExecutor = [rt = runtime_.get()] { return rt->nextExecutor(); };
    net_ = Net::make(runtime_->executor(), std::move(options));
    inbox_ = std::make_shared<EventInbox>(
        queue_, [this](const NetEvent& ev) { handle(ev); }, config_->incomingProgressInterval);
    revealTimer_ = new QTimer(this);
    revealTimer_->setSingleShot(true);
    connect(revealTimer_, &QTimer::timeout, this, &AppState::flushReveal);
    if (config_->startNetwork) QTimer::singleShot(0, this, [this] { startNetwork(); });
}

AppState::~AppState() {
    queue_->close();
    shutdownNetwork();
}

void AppState::startNetwork() {
    // The event outlet first, so that no event of the listener or the browser is lost.
    // `self` is touched only in calls of the queue, which closes before this object goes.
    asio::post(net_->queue, [net = net_, inbox = inbox_, queue = queue_, self = this] {
        net->setOnEvent([inbox](const NetEvent& ev) { inbox->post(ev); });
        queue->post([net, self] {
            const bool receive = self->receiveOn_;
            asio::post(net->queue, [net, receive] {
                if (receive && !net->hasListener()) net->startListener(true);
                if (!net->hasBrowser()) net->startBrowser();
            });
        });
    });
}

void AppState::shutdownNetwork() {
    if (!net_ || networkDown_) return;
    networkDown_ = true;
    net_->call([net = net_] {
        net->shutdown();
        return true;
    });
    net_->waitIdle(std::chrono::seconds(2));
    // Sends still running end here too: nothing may run on these threads once the process exits.
    runtime_->stop();
}

void AppState::setStatus(const QString& text) {
    if (status_ == text) return;
    status_ = text;
    Q_EMIT statusChanged();
}

void AppState::setPendingUrls(const QList<QUrl>& urls) {
    if (pendingUrls_ == urls) return;
    pendingUrls_ = urls;
    Q_EMIT pendingUrlsChanged();
}

void AppState::setReceive(bool on) {
    if (on == receiveOn_) return;
    receiveOn_ = on;
    prefs_.setBool(Prefs::kReceiveOn, on);
    Q_EMIT receiveOnChanged();
    setStatus(on ? kReceiveOnText : kReceiveOffText);
    asio::post(net_->queue, [net = net_, on] { net->setReceiving(on); });
}

void AppState::setSend(bool on) {
    if (on == sendOn_) return;
    sendOn_ = on;
    prefs_.setBool(Prefs::kSendOn, on);
    Q_EMIT sendOnChanged();
    if (!on) {
        setPendingUrls({});
        // A send still walking its folders has not gone out: the switch stops it.
        for (const auto& tid : std::set<std::string>(walking_)) cancel(QString::fromStdString(tid));
        setStatus(kSendOffText);
    } else {
        setStatus(kSendOnText);
    }
}

void AppState::handle(const NetEvent& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Peers>) {
                peers_->setPeers(e.peers);
                if (!e.peers.empty() && status_.startsWith(kNoDevices)) setStatus(pendingText());
            } else if constexpr (std::is_same_v<T, event::Transfer>) {
                // A row may name what a stranger chose (a folder in an error): bounded as shown.
                TransferInfo t = e.info;
                t.label = shownText(t.label);
                if (t.error) t.error = shownText(*t.error);
                transfers_->put(t);
            } else if constexpr (std::is_same_v<T, event::Status>) {
                setStatus(QString::fromStdString(shownText(e.text)));
            } else if constexpr (std::is_same_v<T, event::LinkReceived>) {
                linkReceived(QString::fromStdString(e.url), QString::fromStdString(displayNameFrom(e.from)));
            } else if constexpr (std::is_same_v<T, event::Reveal>) {
                reveal(e.items);
            } else if constexpr (std::is_same_v<T, event::Received>) {
                Q_EMIT received(e.what);
            }
        },
        event);
}

std::optional<QUrl> AppState::browserURL(const QString& text) {
    QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    if (const auto scheme = schemeOf(t)) {
        if (*scheme != QStringLiteral("http") && *scheme != QStringLiteral("https")) return std::nullopt;
    } else {
        t.prepend("https://");
    }
    QUrl url(t, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    return url;
}

void AppState::linkReceived(const QString& text, const QString& from) {
    if (!config_->services) return;
    config_->services->setClipboardText(text);
    // A flood of links must not start a flood of browsers: the later ones stay on the clipboard.
    bool opened = false;
    const auto now = std::chrono::steady_clock::now();
    if (auto url = browserURL(text);
        url && (!lastBrowserStart_ || now - *lastBrowserStart_ >= config_->browserSpacing)) {
        lastBrowserStart_ = now;
        config_->services->openUrl(*url);
        opened = true;
    }
    setStatus(QStringLiteral("Ссылка от ") + from + (opened ? kLinkOpenedTail : kLinkCopiedTail));
}

// Each reveal opens a file-manager window on many desktops: receptions that end soon after one
// are shown together, in one call, once the spacing has passed.
void AppState::reveal(const std::vector<std::filesystem::path>& items) {
    if (!config_->services || items.empty()) return;
    for (const auto& item : items) {
        if (revealPending_.size() >= kRevealMaxItems) break;
        revealPending_.push_back(item);
    }
    if (revealTimer_->isActive()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!lastReveal_ || now - *lastReveal_ >= config_->revealSpacing) {
        flushReveal();
        return;
    }
    revealTimer_->start(
        std::chrono::ceil<std::chrono::milliseconds>(*lastReveal_ + config_->revealSpacing - now));
}

void AppState::flushReveal() {
    if (revealPending_.empty()) return;
    lastReveal_ = std::chrono::steady_clock::now();
    const auto items = std::exchange(revealPending_, {});
    config_->services->reveal(items);
}

bool AppState::isCancelled(const std::string& tid) const {
    return cancelled_->contains(tid);
}

bool AppState::sendAllowed(const QString& refusal) {
    if (!sendOn_) setStatus(refusal.isEmpty() ? kSendRefused : refusal);
    return sendOn_;
}

void AppState::handleExternal(const QList<QUrl>& urls) {
    if (!sendAllowed()) return;
    if (peers().size() == 1) {
        sendFiles(peers().front(), urls, {}, {});
        return;
    }
    // Nothing to send is said now, not after the user has picked a device for it.
    if (!anyFileOrFolder(urls)) {
        setStatus(kNothingToSendStatus);
        return;
    }
    // With no device yet the files wait too: the first device that appears is a click away.
    setPendingUrls(urls);
    setStatus(peers().empty() ? kNoDevices + QStringLiteral("запустите Lobbit на второй стороне")
                              : pendingText());
}

QString AppState::pendingText() const {
    if (pendingUrls_.isEmpty()) return {};
    return QStringLiteral("Готово к отправке: ") + QString::number(pendingUrls_.size()) +
           QStringLiteral(" файл(ов)/пап(ы) — кликните устройство в списке");
}

void AppState::sendTo(const PeerInfo& peer, const QList<QUrl>& urls, const QString& link,
                      const QString& text) {
    if (!sendAllowed()) return;
    if (urls.isEmpty()) {
        const char* what = link.trimmed().isEmpty() ? "текст" : "ссылку";
        startSend(addOutgoingRow(peer, what), peer, {}, link, text);
        return;
    }
    sendFiles(peer, urls, link, text);
}

void AppState::sendFiles(const PeerInfo& peer, const QList<QUrl>& urls, const QString& link,
                         const QString& text) {
    // The row is shown at once, so that rows keep the order of the user's actions; walking a
    // large folder may take seconds on a slow disk, and not on the main thread.
    const std::string tid = addOutgoingRow(peer, "файлы");
    walking_.insert(tid);
    QtConcurrent::run([paths = localPaths(urls)] {
        return expandSend(paths);
    }).then(this, [this, tid, peer, link, text](std::vector<SendItem> items) {
        walkFinished(tid, peer, std::move(items), link, text);
    });
}

std::string AppState::addOutgoingRow(const PeerInfo& peer, const char* what) {
    TransferInfo t;
    t.id = newTransferId();
    t.label = "→ " + peer.name + ": " + what;
    t.incoming = false;
    const std::string tid = t.id;
    transfers_->addOnTop(std::move(t));
    return tid;
}

void AppState::walkFinished(const std::string& tid, const PeerInfo& peer, std::vector<SendItem> items,
                            const QString& link, const QString& text) {
    walking_.erase(tid);
    // Cancelled during the walk, by the user or by the sending switch: nothing goes out.
    if (isCancelled(tid) || !sendOn_) {
        transfers_->change(tid, [](TransferInfo& r) { r.cancelled = true; });
        if (sendOn_) setStatus(QStringLiteral("Отправка отменена"));
        return;
    }
    // Only FIFOs, devices or vanished paths: an empty text would be reported as sent.
    if (items.empty()) {
        transfers_->change(tid, [](TransferInfo& r) { r.error = kNothingToSend; });
        setStatus(kNothingToSendStatus);
        return;
    }
    startSend(tid, peer, std::move(items), link, text);
}

void AppState::startSend(const std::string& tid, const PeerInfo& peer, std::vector<SendItem> items,
                         const QString& link, const QString& text) {
    const std::string trimmedLink = link.trimmed().toStdString();
    Outgoing what{net_->myId, net_->myName, std::move(items), trimmedLink,
                  text.isEmpty() ? trimmedLink : text.toStdString()};
    const std::int64_t total = what.total();
    if (auto* r = transfers_->find(tid); r && r->total != total)
        transfers_->change(tid, [total](TransferInfo& row) { row.total = total; });

    // The row's progress, read and written by the sending task off the main thread; it reaches
    // the row at most once per spacing, and always at the end.
    struct RowProgress {
        std::string tid;
        std::int64_t total;
        double spacing;
        std::function<double()> clock;
        double lastReport = 0;
    };
    auto progress = std::make_shared<RowProgress>(RowProgress{
        tid, total, config_->sendProgressSpacing, config_->clock ? config_->clock : systemSeconds});

    // `self` is touched only in calls of the queue, which closes before this object goes.
    ProgressFn onProgress = [progress, cancelled = cancelled_, queue = queue_,
                             self = this](std::int64_t sent) {
        if (cancelled->contains(progress->tid)) throw ProtoErr::cancelled();
        const double at = progress->clock();
        if (at - progress->lastReport <= progress->spacing && sent != progress->total) return;
        progress->lastReport = at;
        queue->post([self, tid = progress->tid, sent] {
            self->transfers_->change(tid, [sent](TransferInfo& row) { row.sent = sent; });
        });
    };

    asio::post(net_->queue, [net = net_, peer, what = std::move(what), onProgress = std::move(onProgress),
                             cancelled = cancelled_, queue = queue_, tid, self = this]() mutable {
        startOutgoing(
            net->connectionTo(peer), net->connectionTimeouts(), std::move(what), std::move(onProgress),
            [cancelled, tid] { return cancelled->contains(tid); },
            [queue, tid, name = peer.name, self](const SendOutcome& outcome) {
                queue->post([tid, name, outcome, self] { self->sendFinished(tid, name, outcome); });
            });
    });
}

void AppState::sendFinished(const std::string& tid, const std::string& peerName, const SendOutcome& outcome) {
    switch (outcome.kind) {
        case SendOutcome::Kind::sent:
            transfers_->change(tid, [](TransferInfo& r) { r.done = true; });
            setStatus(QStringLiteral("Отправлено: ") + QString::fromStdString(peerName));
            return;
        case SendOutcome::Kind::cancelled:
            transfers_->change(tid, [](TransferInfo& r) { r.cancelled = true; });
            setStatus(QStringLiteral("Отправка отменена"));
            return;
        case SendOutcome::Kind::failed:
            transfers_->change(tid, [&](TransferInfo& r) { r.error = outcome.why; });
            setStatus(QStringLiteral("Отправка не удалась: ") + QString::fromStdString(outcome.why));
            return;
    }
}

void AppState::cancel(const QString& tidText) {
    const std::string tid = tidText.toStdString();
    auto* r = transfers_->find(tid);
    if (!r || r->ended()) return;
    {
        std::lock_guard guard(cancelled_->lock);
        cancelled_->tids.insert(tid);
    }
    transfers_->change(tid, [](TransferInfo& row) { row.cancelled = true; });
    asio::post(net_->queue, [net = net_, tid] { net->cancelTransfer(tid); });
}

}  // namespace lobbit
