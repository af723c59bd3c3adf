/*
 * Sums up reception outcomes into one desktop notification and runs what its buttons ask for. An
 * outcome enters through show, is folded into the current burst, and is sent by flush at once or
 * when the timer allows. The server's reply supplies the id and the action table against which
 * later bus signals are matched. One call at most is out at a time: inFlight_ holds back the next,
 * and dirty_ remembers that the burst has changed meanwhile. A new server, a failed Notify or the
 * closing of the notification resets this state through forgetShown.
 */
#include "ui/notifier.hpp"

#include "transfer/display_text.hpp"
#include "ui/app_bus.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QTimer>

namespace lobbit::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kTitle = QStringLiteral("Lobbit");
constexpr int kMaxShownLink = 200;       // characters of a link in the body; its actions take it whole
constexpr std::size_t kMaxItems = 1000;  // "Показать" of a flood selects at most these
// How long the notification server gets to answer before the call counts as failed.
constexpr int kCallTimeoutMs = 5000;

// Answers `call` on the main thread; an error arrives as an invalid reply.
void ask(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
         std::function<void(const QDBusMessage&)> done) {
    // The watcher is a child of context, and context also guards the connection, so a reply that
    // comes after context is gone calls nothing.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(w->reply());
                     });
}

// Addresses the bus daemon itself, not the notification server, so it can be asked whether that
// server exists.
QDBusMessage busCall(const QString& method, const QVariantList& args) {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                               QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(args);
    return call;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// At most n characters, never cutting a surrogate pair.
QString cut(const QString& text, int n) {
    // Sizes here are UTF-16 units, and n must be at least 1. With n = 200 and a high surrogate as
    // the 200th unit, 199 units are kept, then the ellipsis is added on top.
    if (text.size() <= n) return text;
    int end = n;
    if (text[end - 1].isHighSurrogate()) --end;
    return text.left(end) + QStringLiteral("…");
}

// Russian: 1 передача, 2 передачи, 5 передач.
QString counted(int n, const char* one, const char* few, const char* many) {
    // The last two digits decide before the last one: 21 takes the first form and 22 the second,
    // while 11, 12 and 112 take the third.
    const int tens = n % 100, units = n % 10;
    const char* word = (units == 1 && tens != 11)                               ? one
                       : (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) ? few
                                                                                : many;
    return QString::number(n) + ' ' + QString::fromUtf8(word);
}

}  // namespace

Notifier::Notifier(AppState& state, std::shared_ptr<DesktopServices> services, QDBusConnection bus,
                   Options options)
    : services_(std::move(services)), bus_(std::move(bus)), options_(options) {
    flushTimer_ = new QTimer(this);
    flushTimer_->setSingleShot(true);
    connect(flushTimer_, &QTimer::timeout, this, &Notifier::flush);
    connect(&state, &AppState::received, this, &Notifier::show);
    // Without a bus serverUp_ stays false, and show then drops what it is told.
    if (!bus_.isConnected()) return;
    // These go through the string form of SLOT, so the signatures must stay in step with the slots
    // declared in the class.
    bus_.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // A new server knows nothing of ours and may read markup differently.
                forgetShown();
                markup_.reset();
                // An empty owner means the name was given up. The bus may still be able to start a
                // server on demand, so that is asked again.
                if (owner.isEmpty())
                    lookForServer();
                else
                    serverUp_ = true;
            });
    lookForServer();
}

// Two questions in a chain: whether the name has an owner now, and only if not, whether the bus
// can start one. Until an answer comes serverUp_ keeps its former value.
void Notifier::lookForServer() {
    // A running server, or one the bus starts on the first call.
    ask(bus_, busCall(QStringLiteral("NameHasOwner"), {kService}), this, [this](const QDBusMessage& r) {
        if (!r.arguments().isEmpty() && r.arguments().first().toBool()) {
            serverUp_ = true;
            return;
        }
        ask(bus_, busCall(QStringLiteral("ListActivatableNames"), {}), this, [this](const QDBusMessage& a) {
            serverUp_ = !a.arguments().isEmpty() && a.arguments().first().toStringList().contains(kService);
        });
    });
}

// Works in one pass over the source, so the ampersands it writes are not escaped again: "a<b"
// becomes "a&lt;b".
QString Notifier::escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == '&')
            out += QStringLiteral("&amp;");
        else if (c == '<')
            out += QStringLiteral("&lt;");
        else if (c == '>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

void Notifier::show(const ReceptionOutcome& told) {
    // Outcomes are dropped here, not queued: a server that appears later is not told of them.
    if (!serverUp_) return;
    // A stranger's name and texts are bounded as wherever they are shown; the actions keep the whole.
    ReceptionOutcome what = told;
    what.from = displayNameFrom(told.from);
    what.status = shownText(told.status);
    if (window_ && window_->isVisible() && window_->isActiveWindow()) return;
    // A call still out counts as on screen, since its id is not known yet.
    const bool onScreen = shownId_ != 0 || inFlight_;
    const auto window = static_cast<qint64>(options_.joinWithin.count());
    // The window is measured from the previous event, not the first. With the default 10 s, events
    // at 0, 9 and 18 s share one burst, and one at 28 s starts another. The new burst still
    // replaces the notification on screen, because shownId_ is kept.
    if (!onScreen || !lastEvent_.isValid() || lastEvent_.elapsed() >= window) burst_ = Burst{};
    lastEvent_.restart();
    // burst_ is the whole sum to display; fresh_ holds just the part not yet sent, which
    // notificationClosed needs.
    add(burst_, what);
    add(fresh_, what);
    dirty_ = true;
    scheduleFlush();
}

void Notifier::add(Burst& b, const ReceptionOutcome& what) {
    if (!b.first) b.first = what;
    // A set, so several outcomes under one shown name count as one sender.
    b.senders.insert(what.from);
    if (what.kind == ReceptionOutcome::Kind::failed) {
        ++b.failures;
        b.lastFailure = what.status;
    } else {
        ++b.receptions;
        b.files += what.files;
        b.onlyFiles = b.onlyFiles && what.kind == ReceptionOutcome::Kind::files;
        // Past the limit only the paths are left out; the counts above go on growing.
        for (const auto& item : what.items)
            if (b.items.size() < kMaxItems) b.items.push_back(item);
    }
}

// Keeps minInterval between sends. With a gap of 1000 ms and the last send 300 ms ago, the timer
// gets 700 ms; before the first send the gap counts as already over.
void Notifier::scheduleFlush() {
    if (inFlight_ || flushTimer_->isActive()) return;  // the answer or the timer flushes
    const auto gap = static_cast<qint64>(options_.minInterval.count());
    const qint64 since = lastSent_.isValid() ? lastSent_.elapsed() : gap;
    if (since >= gap)
        flush();
    else
        flushTimer_->start(static_cast<int>(gap - since));
}

void Notifier::flush() {
    if (!dirty_ || inFlight_) return;
    // Set for either call below, so the capability question also holds back other flushes.
    inFlight_ = true;
    // Asked once for each server, as a change of owner clears markup_. dirty_ stays set, so the
    // flush made from the reply still has something to send.
    if (!markup_) {
        // Whether entities in the body are read or shown as they are.
        auto call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
        ask(bus_, call, this, [this](const QDBusMessage& r) {
            // Must be cleared before flush is called again, or that call would return at once.
            inFlight_ = false;
            if (r.type() != QDBusMessage::ReplyMessage) {
                serverUp_ = false;  // it does not answer: nothing to tell it
                dirty_ = false;
                return;
            }
            // A reply without arguments counts as markup, so the body is then escaped.
            markup_ = r.arguments().isEmpty() ||
                      r.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
            flush();
        });
        return;
    }
    // Cleared before the call goes out, so an outcome that arrives while it is pending sets the
    // flag again and is seen when the reply comes. burst_ is kept, for later events to add to.
    dirty_ = false;
    fresh_ = Burst{};
    Content c = contentOf(burst_);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kAppId));
    hints.insert(QStringLiteral("category"), c.category);
    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // A shownId_ of 0 asks for a new notification, another value replaces that one in place; -1
    // leaves the time on screen to the server. The title is a constant, so only the body needs
    // escaping.
    call << kTitle << shownId_ << QString::fromLatin1(kAppId) << kTitle
         << (*markup_ ? escaped(c.body) : c.body) << c.actions << hints << -1;
    lastSent_.restart();
    // The new actions travel with the call and are installed together with the id, so the table
    // keeps matching what the server has accepted.
    ask(bus_, call, this, [this, run = std::move(c.run)](const QDBusMessage& r) mutable {
        inFlight_ = false;
        if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty()) {
            shownId_ = r.arguments().first().toUInt();
            actions_ = std::move(run);
        } else {
            // This clears dirty_ too, so after a failed call nothing more is sent until the next
            // outcome.
            forgetShown();
        }
        Q_EMIT sent();
        // Goes through scheduleFlush, not flush, to respect the minimum interval.
        if (dirty_) scheduleFlush();
    });
}

// Leaves inFlight_ alone, because a pending call's reply is still due and clears it. burst_ stays
// as well: with no id and no call out, the next show starts a new one.
void Notifier::forgetShown() {
    shownId_ = 0;
    actions_.clear();
    flushTimer_->stop();
    dirty_ = false;
    fresh_ = Burst{};
}

Notifier::Content Notifier::contentOf(const Burst& b) const {
    // A lone event gets its own wording and buttons; from two on, the summary below is used.
    if (b.receptions + b.failures == 1 && b.first) return single(*b.first);
    Content c;
    // The error category is for a burst of failures alone; one reception among them makes it a
    // completed transfer.
    c.category = b.failures > 0 && b.receptions == 0 ? QStringLiteral("transfer.error")
                                                     : QStringLiteral("transfer.complete");
    QStringList lines;
    if (b.receptions > 0) {
        // Three receptions of 2, 1 and 4 files from one sender read as 7 files. Another sender, or
        // a text or link among them, switches to counts of transfers and devices.
        if (b.onlyFiles && b.senders.size() == 1)
            lines << QStringLiteral("Принято от ") + qs(*b.senders.begin()) + QStringLiteral(": ") +
                         QString::number(b.files) + QStringLiteral(" файл(ов)");
        else
            lines << QStringLiteral("Принято: ") + counted(b.receptions, "передача", "передачи", "передач") +
                         QStringLiteral(" от ") +
                         counted(static_cast<int>(b.senders.size()), "устройства", "устройств", "устройств");
    }
    // Only the latest failure is quoted, however many there were.
    if (b.failures > 0) lines << qs(b.lastFailure);
    c.body = lines.join('\n');
    addReveal(c, b.items);
    return c;
}

Notifier::Content Notifier::single(const ReceptionOutcome& what) const {
    Content c;
    c.category = QStringLiteral("transfer.complete");
    c.body = qs(what.status);
    const QString content = qs(what.content);
    // Holds the services and the whole content by value, as it runs long after this method has
    // returned.
    auto copy = [services = services_, content] {
        if (services) services->setClipboardText(content);
    };
    switch (what.kind) {
        case ReceptionOutcome::Kind::files:
            addReveal(c, what.items);
            break;
        case ReceptionOutcome::Kind::link:
            c.body = QStringLiteral("Ссылка от ") + qs(what.from) + QStringLiteral(": ") +
                     cut(qs(shownText(what.content)), kMaxShownLink);
            // A link for which browserURL gives nothing can still be copied but gets no open
            // button.
            if (auto url = AppState::browserURL(content)) {
                c.actions << QStringLiteral("open") << QStringLiteral("Открыть");
                c.run.insert(QStringLiteral("open"), [services = services_, url = *url] {
                    if (services) services->openUrl(url);
                });
            }
            c.actions << QStringLiteral("copy") << QStringLiteral("Скопировать");
            c.run.insert(QStringLiteral("copy"), copy);
            break;
        case ReceptionOutcome::Kind::text:
            c.actions << QStringLiteral("copy") << QStringLiteral("Скопировать");
            c.run.insert(QStringLiteral("copy"), copy);
            break;
        case ReceptionOutcome::Kind::failed:
            c.category = QStringLiteral("transfer.error");
            break;
    }
    return c;
}

void Notifier::addReveal(Content& c, const std::vector<std::filesystem::path>& items) const {
    // With nothing to show, neither action is offered.
    if (items.empty()) return;
    auto reveal = [services = services_, items] {
        // Files moved or deleted since are not looked for, and no folder is opened instead.
        std::vector<std::filesystem::path> still;
        for (const auto& item : items)
            if (QFileInfo::exists(QString::fromStdString(item.string()))) still.push_back(item);
        if (services && !still.empty()) services->reveal(still);
    };
    // "default" is what a click on the notification itself sends, "reveal" is the visible button;
    // both run the same function.
    c.actions << QStringLiteral("default") << QStringLiteral("Показать") << QStringLiteral("reveal")
              << QStringLiteral("Показать");
    c.run.insert(QStringLiteral("default"), reveal);
    c.run.insert(QStringLiteral("reveal"), reveal);
}

void Notifier::actionInvoked(uint id, const QString& key) {
    // The signal also tells of other programs' notifications, so the id must match; 0 means none
    // of ours is shown.
    if (id == 0 || id != shownId_) return;
    if (auto it = actions_.find(key); it != actions_.end()) {
        auto run = it.value();  // the action may replace the table
        run();
    }
}

void Notifier::notificationClosed(uint id, uint) {
    if (id == 0 || id != shownId_) return;
    // What the closed one did not show yet comes on its own; the rest was seen.
    const bool unseen = dirty_;
    Burst fresh = std::move(fresh_);
    forgetShown();
    burst_ = unseen ? std::move(fresh) : Burst{};
    if (unseen) {
        dirty_ = true;
        scheduleFlush();
    }
}

}  // namespace lobbit::ui
