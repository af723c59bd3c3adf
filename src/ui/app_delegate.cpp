/*
 * Puts the program on the panel: a tray item with menu, icon and tooltip, and a main window that
 * hides on close only while a panel hosts the item. TrayHost and ColorScheme ask over the session
 * bus at construction, listen for later news and emit changed(), which AppDelegate turns into
 * followHost and updateIcon. The state's signals drive the menu's device count and the tooltip.
 * The launch methods end in applicationDidFinishLaunching, which builds the tray before it decides
 * about the window. The item may come late or not at all, so code that updates it first checks
 * statusItem_.
 */
#include "ui/app_delegate.hpp"

#include "ui/icons.hpp"
#include "ui/main_window.hpp"
#include "ui/switch_actions.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace lobbit::ui {

namespace {
// How long the portal and the panel's watcher get to answer: a missing answer only leaves the
// defaults (no light panel, no host yet). At start the host question holds the launch, so briefly.
constexpr int kPortalTimeoutMs = 2000;
constexpr int kHostTimeoutMs = 2000;
constexpr int kHostAtStartTimeoutMs = 1000;
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr int kToolTipSpacingMs = 1000;  // the tooltip travels over the bus: once a second at most

// Shared by the blocking question at start and the later asynchronous one. Properties.Get answers
// with a variant, so both callers unwrap a QDBusVariant before reading the bool.
QDBusMessage hostQuestion() {
    auto get = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kProperties, QStringLiteral("Get"));
    get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

// An X11 tray of the older, embedding kind: the owner of the tray selection. Asked here and not
// through Qt, whose answer would settle its choice against D-Bus for good.
bool embeddingTray() {
    // Null when Qt does not run on X11, as on native Wayland; no embedding tray is reported then.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return false;
    xcb_connection_t* c = x11->connection();
    const QByteArray name = "_NET_SYSTEM_TRAY_S0";
    // The 1 asks for the atom only if it already exists, so a server where no client ever named
    // this selection answers XCB_NONE. Replies are allocated by xcb and must be freed here.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!owner) return false;
    const bool present = owner->owner != XCB_NONE;
    std::free(owner);
    return present;
}

int schemeFrom(const QVariant& v) {
    // The portal wraps the value in one or two variants depending on its version.
    QVariant inner = v;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    // A value that is no number counts as 0, no preference, which lightPanel() treats like dark.
    bool ok = false;
    const uint n = inner.toUInt(&ok);
    return ok ? static_cast<int>(n) : 0;
}
}  // namespace

ColorScheme::ColorScheme(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the current value is read, so that a change made between the two is not
    // lost.
    bus.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    auto call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
    call << kAppearance << QStringLiteral("color-scheme");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kPortalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QVariant> reply = *w;
        w->deleteLater();
        // On an error or timeout value_ stays 0 and nothing is emitted; a later SettingChanged can
        // still set it.
        if (reply.isError()) return;
        value_ = schemeFrom(reply.value());
        Q_EMIT changed();
    });
}

void ColorScheme::settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    // The portal sends this signal for every setting it publishes, so others are dropped here.
    if (ns != kAppearance || key != QStringLiteral("color-scheme")) return;
    value_ = schemeFrom(value.variant());
    Q_EMIT changed();
}

// ---------------------------------------------------------------- TrayHost

TrayHost::TrayHost(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The watch and the signal below are set up before the first question, so a watcher or
        // host that appears meanwhile is still noticed.
        auto* watch = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watch, &QDBusServiceWatcher::serviceRegistered, this, &TrayHost::watcherAppeared);
        connect(watch, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            // A host registration dies with its watcher. Both flags fall together, so a watcher
            // that returns has to report its host anew before itemPossible() is true again.
            watcher_ = hostRegistered_ = false;
            Q_EMIT changed();
        });
        bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(hostRegistered()));
        if (bus.interface()->isServiceRegistered(kWatcher)) {
            watcher_ = true;
            // At start the answer is awaited, so that the item is there from the first moment.
            const QDBusMessage reply = bus.call(hostQuestion(), QDBus::Block, kHostAtStartTimeoutMs);
            // A timeout or error comes back as a message of another type and leaves this false.
            // The StatusNotifierHostRegistered signal can still make it true later.
            hostRegistered_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                              reply.arguments().first().value<QDBusVariant>().variant().toBool();
        }
    }
    // Looked up only here, and only without a watcher: embedding_ does not change afterwards.
    if (!watcher_) embedding_ = embeddingTray();
}

void TrayHost::watcherAppeared() {
    watcher_ = true;
    // At this point present() is already true but itemPossible() may not be. The host may have
    // registered before or after us, so readHost asks as well as the signal being awaited.
    Q_EMIT changed();
    readHost();
}

void TrayHost::readHost() {
    auto* call = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(hostQuestion(), kHostTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusVariant> reply = *w;
        w->deleteLater();
        // The watcher may have left the bus while the question was under way; without the watcher_
        // test a late answer would bring it back to life here.
        if (reply.isError() || !watcher_ || !reply.value().variant().toBool()) return;
        hostRegistered();
    });
}

void TrayHost::hostRegistered() {
    // The signal and the answer to readHost can both report the same host; only the first one
    // emits changed().
    if (hostRegistered_) return;
    watcher_ = hostRegistered_ = true;
    Q_EMIT changed();
}

// ---------------------------------------------------------------- AppDelegate

AppDelegate::AppDelegate(AppState& state, QString computerName, QObject* parent)
    : QObject(parent), state_(state), computerName_(std::move(computerName)) {}

// The window and the menu are created without a parent, so they are deleted by hand. The QPointer
// is null if the window has already gone. The tray item, timer, host and scheme are children of
// this object and go with it.
AppDelegate::~AppDelegate() {
    delete window_.data();
    delete itemMenu_;
}

void AppDelegate::applicationDidFinishLaunching(bool showWindow) {
    if (!window_) makeWindow();  // or it was asked for while the launch waited
    connect(&state_.peersModel(), &PeersModel::countChanged, this, &AppDelegate::peersCounted);
    // May fire before setupTray has made the timer: scheduleToolTip tests statusItem_ first, and
    // that is still null then.
    connect(&state_, &AppState::transfersChanged, this, &AppDelegate::scheduleToolTip);
    setupTray();
    // Must follow setupTray, which may create the item trayHosted() looks at. With showWindow
    // false and no panel found, the window is shown after all, or the user would have no way to
    // reach the program.
    if (showWindow || !trayHosted()) window_->show();
}

void AppDelegate::launchSoon(std::function<void()> launched) {
    QTimer::singleShot(0, this, [this, launched = std::move(launched)] {
        // A call on the bus name may already have made the window through showMainWindow; a second
        // one must not replace it.
        if (!window_) makeWindow();
        QTimer::singleShot(0, this, [this, launched] {
            applicationDidFinishLaunching();
            launched();
        });
    });
}

void AppDelegate::launchInBackground(std::chrono::milliseconds wait, std::function<void()> launched) {
    host_ = new TrayHost(this);
    // The signal connection and the timer each hold their own copy of `go`. The flag is shared
    // between the copies, so whichever comes first launches and the other returns at once.
    auto done = std::make_shared<bool>(false);
    auto go = [this, done, launched = std::move(launched)] {
        if (std::exchange(*done, true)) return;
        applicationDidFinishLaunching(false);
        launched();
    };
    // With a host already there the launch happens within this call, before it returns to the
    // caller.
    if (host_->itemPossible()) return go();
    connect(host_, &TrayHost::changed, this, [this, go] {
        if (host_->itemPossible()) go();
    });
    // Runs `go` even if no panel came. With a wait of 5 s and still no host, the launch then shows
    // the window instead.
    QTimer::singleShot(wait, this, go);
}

MainWindow* AppDelegate::makeWindow() {
    window_ = new MainWindow(state_, computerName_);
    // Usually false this early, as the item does not exist yet; followHost sets it again on each
    // change of the host.
    window_->setHideOnClose(trayHosted());
    // Quits whether or not a panel could bring the window back.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_);
    connect(quit, &QShortcut::activated, qApp, &QApplication::quit, Qt::QueuedConnection);
    return window_;
}

// The order matters: peersCounted writes to the action made by buildMenu, and followHost may at
// once create the item, which needs the menu, the colour scheme and the timer.
void AppDelegate::setupTray() {
    scheme_ = new ColorScheme(this);
    connect(scheme_, &ColorScheme::changed, this, &AppDelegate::updateIcon);
    toolTipTimer_ = new QTimer(this);
    toolTipTimer_->setSingleShot(true);
    connect(toolTipTimer_, &QTimer::timeout, this, &AppDelegate::updateToolTip);
    itemMenu_ = buildMenu();
    peersCounted();
    // launchInBackground has already made the host it waited on; that one is kept, with what it
    // has learnt.
    if (!host_) host_ = new TrayHost(this);
    connect(host_, &TrayHost::changed, this, &AppDelegate::followHost);
    followHost();
}

void AppDelegate::followHost() {
    // The item is made once and kept when the panel goes away. Only hide-on-close follows the host
    // from then on.
    if (!statusItem_ && host_->itemPossible()) {
        statusItem_ = new QSystemTrayIcon(this);
        statusItem_->setContextMenu(itemMenu_);
        // A left click shows the window, as panels on Linux expect; the menu opens where the host opens it.
        connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showMainWindow();
        });
        // Real keys run from 0 to 3, so -1 makes updateIcon set the icon on the new item.
        iconKey_ = -1;
        updateIcon();
        updateToolTip();
        statusItem_->show();
    }
    if (window_) window_->setHideOnClose(trayHosted());
}

// Stricter than asking for the item: after the panel has left, statusItem_ still exists but this
// is false, so closing no longer hides the window out of reach.
bool AppDelegate::trayHosted() const {
    return statusItem_ && host_ && host_->present();
}
QMenu* AppDelegate::buildMenu() {
    auto* menu = new QMenu();
    peersItem_ = menu->addAction(QStringLiteral("Устройств рядом: 0"));
    // A line of information, not a command.
    peersItem_->setEnabled(false);
    menu->addSeparator();
    const SwitchActions& switches = SwitchActions::of(state_);
    menu->addAction(switches.receive());
    menu->addAction(switches.send());
    for (auto* a : {switches.receive(), switches.send()})
        connect(a, &QAction::toggled, this, &AppDelegate::updateIcon);
    menu->addSeparator();
    auto* show = menu->addAction(QStringLiteral("Показать окно"));
    auto* quit = menu->addAction(QStringLiteral("Выход"));
    connect(show, &QAction::triggered, this, &AppDelegate::showMainWindow);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    // The menu holds the switch actions themselves, not copies, so their shortcuts are cleared on
    // those objects too.
    for (auto* a : menu->actions()) a->setShortcut({});
    return menu;
}

void AppDelegate::peersCounted() {
    const int count = state_.peersModel().rowCount();
    // Each change travels to the panel over the session bus: only real changes.
    const QString title = QStringLiteral("Устройств рядом: ") + QString::number(count);
    if (peersItem_ && peersItem_->text() != title) peersItem_->setText(title);
    if (count != peersCount_) {
        peersCount_ = count;
        scheduleToolTip();
    }
}

void AppDelegate::updateIcon() {
    if (!statusItem_) return;
    // Setting an icon goes over the session bus: only when it changes. Panels that take the
    // icon by name recolour it; the pixmap is for those that do not.
    const bool dark = !(scheme_ && scheme_->lightPanel());
    const bool crossed = !(state_.receiveOn() && state_.sendOn());
    // One bit for each thing that alters the picture: receiving on, sending off and a dark panel
    // give 1 | 2 = 3; both on and a light panel give 0.
    const int key = (crossed ? 1 : 0) | (dark ? 2 : 0);
    if (key == iconKey_) return;
    iconKey_ = key;
    statusItem_->setIcon(trayIcon(crossed, dark));
}

QString AppDelegate::toolTipText() const {
    QString text = QStringLiteral("Lobbit — устройств рядом: ") + QString::number(peersCount_);
    bool running = false;
    std::int64_t sent = 0, total = 0;
    for (const auto& t : state_.transfers()) {
        if (t.ended()) continue;
        running = true;
        // A transfer of unknown or zero size still counts as running but adds nothing to the sums;
        // if there are only such, the text says 0 %.
        if (t.total < 1) continue;
        sent += std::clamp<std::int64_t>(t.sent, 0, t.total);
        total += t.total;
    }
    // Weighted by bytes, not averaged per transfer, and rounded down: 50 of 100 and 0 of 300 give
    // 50 * 100 / 400 = 12 %.
    if (running)
        text += QStringLiteral(", передача: ") + QString::number(total ? sent * 100 / total : 0) +
                QStringLiteral(" %");
    return text;
}

void AppDelegate::scheduleToolTip() {
    // While the timer runs further calls need nothing: the text is composed when it fires and so
    // includes their changes.
    if (!statusItem_ || toolTipTimer_->isActive()) return;
    // With no tooltip set yet the full spacing counts as passed. If the last one went out 300 ms
    // ago, the timer is set for the remaining 700 ms.
    const qint64 since = toolTipShown_.isValid() ? toolTipShown_.elapsed() : kToolTipSpacingMs;
    if (since >= kToolTipSpacingMs)
        updateToolTip();
    else
        toolTipTimer_->start(static_cast<int>(kToolTipSpacingMs - since));
}

void AppDelegate::updateToolTip() {
    if (!statusItem_) return;
    const QString text = toolTipText();
    // An unchanged text is not sent and does not restart the clock, so the next real change is not
    // held back by it.
    if (text == statusItem_->toolTip()) return;
    statusItem_->setToolTip(text);
    toolTipShown_.start();
}

void AppDelegate::showMainWindow() {
    if (!window_) makeWindow();
    // After a hide the window is mapped anew, which every platform shows, Wayland included.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::openFiles(const QList<QUrl>& urls) {
    // The window comes forward: with several devices the user picks one there, and any refusal
    // is its status line.
    QTimer::singleShot(0, this, [this, urls] {
        // Deferred to the next turn of the event loop, so the caller, possibly a bus call, returns
        // first. The list is captured by value because it must outlive that call.
        showMainWindow();
        state_.handleExternal(urls);
    });
}

}  // namespace lobbit::ui
