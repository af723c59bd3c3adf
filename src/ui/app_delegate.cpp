#include "ui/app_delegate.hpp"

#include "ui/icons.hpp"
#include "ui/main_window.hpp"
#include "ui/style.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace lobbit::ui {

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");

int schemeFrom(const QVariant& v) {
    // The portal wraps the value in one or two variants depending on its version.
    QVariant inner = v;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint n = inner.toUInt(&ok);
    return ok ? static_cast<int>(n) : 0;
}
}  // namespace

ColorScheme::ColorScheme(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(kPortal, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    auto call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
    call << kAppearance << QStringLiteral("color-scheme");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QVariant> reply = *w;
        w->deleteLater();
        if (reply.isError()) return;
        value_ = schemeFrom(reply.value());
        Q_EMIT changed();
    });
}

void ColorScheme::settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != kAppearance || key != QStringLiteral("color-scheme")) return;
    value_ = schemeFrom(value.variant());
    Q_EMIT changed();
}

bool ColorScheme::dark() const {
    if (value_ == 1) return true;
    if (value_ == 2) return false;
    return style::isDark(QApplication::palette());
}

AppDelegate::AppDelegate(AppState& state, QString computerName, QObject* parent)
    : QObject(parent), state_(state), computerName_(std::move(computerName)) {}

AppDelegate::~AppDelegate() {
    delete window_.data();
    delete itemMenu_;
}

void AppDelegate::applicationDidFinishLaunching(bool showWindow) {
    if (!window_) window_ = new MainWindow(state_, computerName_);  // asked for while launch waited
    if (showWindow) window_->show();
    connect(&state_, &AppState::trayRefresh, this, &AppDelegate::refreshTray);
    setupTray();
}

void AppDelegate::setupTray() {
    scheme_ = new ColorScheme(this);
    connect(scheme_, &ColorScheme::changed, this, &AppDelegate::updateIcon);
    statusItem_ = new QSystemTrayIcon(this);
    statusItem_->setToolTip(QStringLiteral("Lobbit"));
    itemMenu_ = buildMenu();
    statusItem_->setContextMenu(itemMenu_);
    // A left click shows the window, as panels on Linux expect; the menu opens where the host opens it.
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showMainWindow();
    });
    refreshTray(0, state_.receiveOn(), state_.sendOn());
    statusItem_->show();
}

QMenu* AppDelegate::buildMenu() {
    auto* menu = new QMenu();
    peersItem_ = menu->addAction(QStringLiteral("Устройств рядом: 0"));
    peersItem_->setEnabled(false);
    menu->addSeparator();
    recvItem_ = menu->addAction(QStringLiteral("Приём файлов"));
    recvItem_->setCheckable(true);
    sendItem_ = menu->addAction(QStringLiteral("Отправка"));
    sendItem_->setCheckable(true);
    menu->addSeparator();
    auto* show = menu->addAction(QStringLiteral("Показать окно"));
    auto* quit = menu->addAction(QStringLiteral("Выход"));
    // Toggling runs after the menu's own event, from the current switch value.
    connect(recvItem_, &QAction::triggered, this,
            [this] { QTimer::singleShot(0, this, [this] { state_.setReceive(!state_.receiveOn()); }); });
    connect(sendItem_, &QAction::triggered, this,
            [this] { QTimer::singleShot(0, this, [this] { state_.setSend(!state_.sendOn()); }); });
    connect(show, &QAction::triggered, this, &AppDelegate::showMainWindow);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    for (auto* a : menu->actions()) a->setShortcut({});
    return menu;
}

void AppDelegate::refreshTray(int peersCount, bool receiveOn, bool sendOn) {
    // Each change travels to the panel over the session bus: only real changes.
    const QString title = QStringLiteral("Устройств рядом: ") + QString::number(peersCount);
    if (peersItem_ && peersItem_->text() != title) peersItem_->setText(title);
    if (recvItem_) recvItem_->setChecked(receiveOn);
    if (sendItem_) sendItem_->setChecked(sendOn);
    crossed_ = !(receiveOn && sendOn);
    updateIcon();
}

bool AppDelegate::darkPanel() const {
    return scheme_ ? scheme_->dark() : style::isDark(QApplication::palette());
}

void AppDelegate::updateIcon() {
    if (!statusItem_) return;
    // Setting an icon goes over the session bus: only when it changes.
    const int key = (crossed_ ? 1 : 0) | (darkPanel() ? 2 : 0);
    if (key == iconKey_) return;
    iconKey_ = key;
    statusItem_->setIcon(trayIcon(crossed_, darkPanel()));
}

void AppDelegate::showMainWindow() {
    if (!window_) {
        window_ = new MainWindow(state_, computerName_);
    }
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::openFiles(const QList<QUrl>& urls) {
    // The window comes forward: with several devices the user picks one there, and any refusal
    // is its status line.
    QTimer::singleShot(0, this, [this, urls] {
        showMainWindow();
        state_.handleExternal(urls);
    });
}

}  // namespace lobbit::ui
