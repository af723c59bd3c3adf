#include "ui/main_window.hpp"

#include "state/local_files.hpp"
#include "ui/autostart.hpp"
#include "ui/brands.hpp"
#include "ui/elided_label.hpp"
#include "ui/icons.hpp"
#include "ui/accessible.hpp"
#include "ui/style.hpp"
#include "ui/text_button.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace lobbit::ui {

using style::Font;

namespace {

constexpr int kFrameMs = 33;         // redraws at most about 30 times a second
constexpr int kMaxTransferRows = 8;  // the newest are shown
constexpr int kDeviceListMax = 220;  // the device list scrolls past this height
constexpr int kMinWidth = 340, kPreferredWidth = 360, kMaxWidth = 400;
constexpr int kMinHeight = 520;     // unless the screen is smaller
constexpr int kTitleBarGuess = 32;  // until the window manager has framed the window
constexpr int kComputerNameMax = 190;  // the computer's name beside the title; longer is elided
constexpr int kDropBoxHeight = 110;
constexpr int kFailureTextMax = 170;  // a failed row's reason in the row; whole in its tooltip
constexpr int kBarSteps = 1000;       // a progress bar's resolution: a tenth of a percent

const QString kSendOffDrop = QStringLiteral("Отправка выключена — включите переключатель «Отправка»");

qreal dprOf(const QWidget* w) {
    return w->devicePixelRatioF();
}

QString trimmedSpacesTabs(const QString& s) {
    int a = 0, b = static_cast<int>(s.size());
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.mid(a, b - a);
}

// A drop is always a copy: a source told that its files were moved may delete the originals.
// A drag that offers no copy is refused.
bool takeAsCopy(QDropEvent* e) {
    if (!(e->possibleActions() & Qt::CopyAction) || MainWindow::fileUrls(e->mimeData()).isEmpty()) {
        e->ignore();
        return false;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    return true;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace

QString byteCount(std::int64_t bytes) {
    // The window speaks Russian: Russian units with a decimal comma, one decimal past a kilobyte.
    static const QLocale ru(QLocale::Russian, QLocale::Russia);
    if (bytes < 1000) return ru.toString(bytes) + QStringLiteral(" байт");
    static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 999.95 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    return ru.toString(value, 'f', 1) + ' ' + QString::fromUtf8(units[unit]);
}

// ---------------------------------------------------------------- MainWindow

MainWindow::MainWindow(AppState& state, QString computerName, QWidget* parent)
    : QWidget(parent), state_(state), computerName_(std::move(computerName)) {
    setWindowTitle(QStringLiteral("Lobbit"));
    setWindowIcon(appIcon());
    setMinimumWidth(kMinWidth);
    setMaximumWidth(kMaxWidth);

    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setInterval(kFrameMs);
    connect(frame_, &QTimer::timeout, this, &MainWindow::refresh);

    // The content scrolls when it needs more height than the window has, instead of overlapping.
    auto* outerLayout = new QVBoxLayout(this);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    page_ = new QScrollArea(this);
    page_->setFrameShape(QFrame::NoFrame);
    page_->setWidgetResizable(true);
    page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(page_);
    page_->setWidget(content);
    outerLayout->addWidget(page_);
    auto* root = new QVBoxLayout(content);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(14);

    auto* header = new QHBoxLayout();
    headerIcon_ = new QLabel(this);
    title_ = plainLabel(QStringLiteral("Lobbit"), this);
    nameLabel_ = new ElidedLabel(1, this);
    nameLabel_->setText(QStringLiteral("имя: ") +
                        (computerName_.isEmpty() ? QStringLiteral("компьютер") : computerName_));
    header->addWidget(headerIcon_);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(nameLabel_, 0, Qt::AlignVCenter);
    nameLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    nameLabel_->setMaximumWidth(kComputerNameMax);
    root->addLayout(header);

    auto* switches = new QVBoxLayout();
    switches->setSpacing(4);
    receiveSwitch_ = new QCheckBox(QStringLiteral("Приём файлов"), this);
    sendSwitch_ = new QCheckBox(QStringLiteral("Отправка"), this);
    receiveSwitch_->setAccessibleName(receiveSwitch_->text());
    sendSwitch_->setAccessibleName(sendSwitch_->text());
    modeHintLabel_ = new ElidedLabel(8, this);  // our own text, always whole
    switches->addWidget(receiveSwitch_);
    switches->addWidget(sendSwitch_);
    switches->addWidget(new autostart::Switch(state_, this));
    switches->addWidget(modeHintLabel_);
    root->addLayout(switches);
    connect(receiveSwitch_, &QCheckBox::toggled, this, [this](bool on) { state_.setReceive(on); });
    connect(sendSwitch_, &QCheckBox::toggled, this, [this](bool on) { state_.setSend(on); });

    dropBox_ = new DropBox(this);
    root->addWidget(dropBox_);

    devicesHeading_ = plainLabel(QStringLiteral("Устройства рядом"), this);
    devicesCaption_ = plainLabel(
        QStringLiteral("Бросьте файлы или папку в рамку выше либо прямо на устройство — отправится сразу."),
        this);
    devicesCaption_->setWordWrap(true);
    root->addWidget(devicesHeading_);
    root->addWidget(devicesCaption_);

    deviceScroll_ = new QScrollArea(this);
    deviceScroll_->setFrameShape(QFrame::NoFrame);
    deviceScroll_->setWidgetResizable(true);
    deviceScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    deviceScroll_->setMaximumHeight(kDeviceListMax);
    deviceList_ = new RowList(deviceScroll_);
    deviceLayout_ = new QVBoxLayout(deviceList_);
    deviceLayout_->setContentsMargins(0, 0, 0, 0);
    deviceLayout_->setSpacing(2);
    deviceLayout_->addStretch(1);
    deviceScroll_->setWidget(deviceList_);
    deviceScroll_->viewport()->setAutoFillBackground(false);
    deviceList_->setAutoFillBackground(false);
    root->addWidget(deviceScroll_);
    noDevices_ =
        plainLabel(QStringLiteral("Пока никого не найдено. Запустите Lobbit на другом устройстве; оба "
                                  "должны быть в одной Wi-Fi сети."),
                   this);
    noDevices_->setWordWrap(true);
    root->addWidget(noDevices_);

    auto* fieldRow = new QHBoxLayout();
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("Ссылка или текст для отправки"));
    field_->setAccessibleName(field_->placeholderText());
    field_->setClearButtonEnabled(false);
    clear_ = new QPushButton(QStringLiteral("Очистить"), this);
    clear_->setAccessibleName(clear_->text());
    fieldRow->addWidget(field_, 1);
    fieldRow->addWidget(clear_);
    root->addLayout(fieldRow);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& t) {
        form_.link = t;
        scheduleRefresh();
    });
    connect(field_, &QLineEdit::returnPressed, this, &MainWindow::sendLinkFromField);
    connect(clear_, &QPushButton::clicked, this, [this] { field_->clear(); });

    transfersHeading_ = plainLabel(QStringLiteral("Передачи"), this);
    root->addWidget(transfersHeading_);
    transferList_ = new RowList(this);
    transferLayout_ = new QVBoxLayout(transferList_);
    transferLayout_->setContentsMargins(0, 0, 0, 0);
    transferLayout_->setSpacing(0);
    root->addWidget(transferList_);

    status_ = new ElidedLabel(4, this);
    root->addWidget(status_);
    root->addStretch(1);

    for (auto signal : {&AppState::peersChanged, &AppState::transfersChanged, &AppState::statusChanged,
                        &AppState::pendingUrlsChanged, &AppState::receiveOnChanged, &AppState::sendOnChanged})
        connect(&state_, signal, this, &MainWindow::scheduleRefresh);

    restyle();
    resize(preferredWidth_, kMinHeight);
    refresh();
}

// Wide enough for a typical device row (selected, its maker's subtitle, the button) and a
// typical running transfer beside its counts, in the desktop's fonts: 360 with small fonts,
// up to 400 with larger ones.
int MainWindow::typicalRowsWidth() {
    const PeerInfo typical{"typical", "Galaxy S23", "android", {}};
    DeviceRow device(this, typical);
    device.hide();
    device.update(typical, true, false, true);
    TransferInfo sending;
    sending.id = "typical";
    sending.label = "→ Galaxy S23: файлы";
    sending.sent = 734003200;
    sending.total = 2147483648;
    TransferRow transfer(state_);
    transfer.update(sending);
    // In the window their texts give way; here they count at their whole width.
    for (QWidget* row : {static_cast<QWidget*>(&device), static_cast<QWidget*>(&transfer)}) {
        for (auto* label : row->findChildren<ElidedLabel*>())
            label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        row->layout()->invalidate();
    }
    const int rows = std::max(device.sizeHint().width(), transfer.sizeHint().width());
    const QMargins m = page_->widget()->layout()->contentsMargins();
    return std::clamp(rows + m.left() + m.right(), kPreferredWidth, kMaxWidth);
}

int MainWindow::naturalHeight(int width) const {
    const QLayout* l = page_->widget()->layout();
    return l->hasHeightForWidth() ? l->totalHeightForWidth(width) : l->totalSizeHint().height();
}

int MainWindow::availableHeight() const {
    const QScreen* sc = screen();
    if (!sc) return QWIDGETSIZE_MAX;
    const int frame = isVisible() ? std::max(0, frameGeometry().height() - height()) : kTitleBarGuess;
    return std::max(1, sc->availableGeometry().height() - frame);
}

QSize MainWindow::sizeHint() const {
    const int avail = availableHeight();
    return {preferredWidth_, std::clamp(naturalHeight(preferredWidth_), std::min(kMinHeight, avail), avail)};
}

void MainWindow::fitToContent() {
    const int avail = availableHeight();
    const int least = std::min(kMinHeight, avail);
    if (minimumHeight() != least) setMinimumHeight(least);
    page_->widget()->layout()->activate();
    const int natural = naturalHeight(width());
    // A height the user chose stays until the content changes.
    if (natural == fittedNatural_ && height() <= avail) return;
    fittedNatural_ = natural;
    const int h = std::clamp(natural, least, avail);
    if (h != height()) resize(width(), h);
}

void MainWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!screenWatched_ && windowHandle()) {
        screenWatched_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] {
            fittedNatural_ = -1;
            fitToContent();
        });
    }
    fittedNatural_ = -1;  // the frame is known now
    fitToContent();
}

void MainWindow::restyle() {
    const QPalette pal = palette();
    headerIcon_->setPixmap(markPixmap(QFontMetrics(style::font(Font::title2, font())).height(), dprOf(this),
                                      pal.color(QPalette::WindowText)));
    style::apply(title_, Font::title2, pal.color(QPalette::WindowText));
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    style::apply(nameLabel_, Font::caption, style::secondary(pal));
    nameLabel_->setMinimumWidth(std::min(kComputerNameMax, nameLabel_->sizeHint().width() + 2));
    style::apply(modeHintLabel_, Font::caption, style::secondary(pal));
    style::apply(devicesHeading_, Font::headline, pal.color(QPalette::WindowText));
    style::apply(devicesCaption_, Font::caption, style::secondary(pal));
    style::apply(noDevices_, Font::callout, style::secondary(pal));
    style::apply(transfersHeading_, Font::headline, pal.color(QPalette::WindowText));
    style::apply(status_, Font::callout, style::secondary(pal));
    const int side = QFontMetrics(style::font(Font::title2, font())).height() + 4;
    dropBox_->restyle(trayArrowPixmap(side, dprOf(this), style::secondary(pal)));
    const int wasPreferred = preferredWidth_;
    preferredWidth_ = typicalRowsWidth();
    if (width() == wasPreferred && wasPreferred != preferredWidth_) resize(preferredWidth_, height());
}

void MainWindow::changeEvent(QEvent* e) {
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::FontChange ||
        e->type() == QEvent::ThemeChange) {
        // Our own colours follow the theme; the rows redraw themselves.
        QTimer::singleShot(0, this, [this] {
            restyle();
            for (auto* row : deviceRows_) row->deleteLater();
            deviceRows_.clear();
            for (auto* row : transferRows_) row->deleteLater();
            transferRows_.clear();
            refreshNow();
        });
    }
    QWidget::changeEvent(e);
}

void MainWindow::closeEvent(QCloseEvent* e) {
    if (hideOnClose_) {
        e->ignore();
        hide();
        return;
    }
    // Nothing could bring a hidden window back, and the program must not receive unseen.
    QWidget::closeEvent(e);
    QCoreApplication::quit();
}

void MainWindow::scheduleRefresh() {
    if (!frame_->isActive()) frame_->start();
}

void MainWindow::refreshNow() {
    frame_->stop();
    refresh();
}

QString MainWindow::modeHint() const {
    if (state_.receiveOn() && state_.sendOn())
        return QStringLiteral("Полный режим: принимаем и отправляем. Значок на панели — без перечёркивания.");
    QStringList parts;
    if (!state_.receiveOn())
        parts << QStringLiteral(
            "приём выключен: этот компьютер не виден другим устройствам, идущий приём оборван");
    if (!state_.sendOn())
        parts << QStringLiteral(
            "отправка выключена: дроп, «Открыть с помощью», файловый менеджер и Enter игнорируются");
    return parts.join(QStringLiteral("; "));
}

QString MainWindow::dropHint() const {
    if (!state_.sendOn())
        return QStringLiteral("Отправка выключена — включите переключатель «Отправка» выше");
    if (state_.peers().empty())
        return QStringLiteral("Устройств рядом нет — сначала запустите Lobbit на второй стороне");
    if (form_.selectedPeer) return QStringLiteral("Отправится выбранному устройству");
    if (state_.peers().size() == 1)
        return QStringLiteral("Устройство одно — отправится ему; клик по устройству, чтобы выбрать");
    return QStringLiteral("Кликните устройство, чтобы выбрать, куда отправлять");
}

void MainWindow::refresh() {
    {
        const QSignalBlocker a(receiveSwitch_), b(sendSwitch_);
        receiveSwitch_->setChecked(state_.receiveOn());
        sendSwitch_->setChecked(state_.sendOn());
    }
    modeHintLabel_->setText(modeHint());
    refreshDropBox();
    refreshDevices();
    if (field_->text() != form_.link) field_->setText(form_.link);
    refreshTransfers();
    status_->setText(state_.status());
    status_->setVisible(!state_.status().isEmpty());
    fitToContent();
}

void MainWindow::refreshDropBox() {
    const auto& pending = state_.pendingUrls();
    if (!pending.isEmpty()) {
        QStringList names;
        for (int i = 0; i < std::min<qsizetype>(3, pending.size()); ++i)
            names << QFileInfo(QDir::cleanPath(pending[i].toLocalFile())).fileName();  // "Photos/" too
        QString line = QStringLiteral("Готово к отправке: ") + names.join(QStringLiteral(", "));
        if (pending.size() >= 4) line += QStringLiteral(" …");
        dropBox_->setContent(line, QStringLiteral("Кликните устройство в списке ниже — файлы улетят ему"),
                             true);
    } else {
        dropBox_->setContent(QStringLiteral("Перетащите сюда файлы или целые каталоги"), dropHint(), false);
    }
    dropBox_->setActive(form_.dropBoxActive);
}

void MainWindow::refreshDevices() {
    const auto& peers = state_.peers();
    const bool sendEnabled = state_.sendOn() && !trimmedSpacesTabs(form_.link).isEmpty();
    // Rows are kept and updated in place; only their number changes the layout.
    while (deviceRows_.size() > peers.size()) {
        deviceRows_.back()->deleteLater();
        deviceRows_.back()->hide();
        deviceRows_.pop_back();
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i == deviceRows_.size()) {
            auto* row = new DeviceRow(this, peers[i]);
            deviceLayout_->insertWidget(static_cast<int>(i), row);
            deviceRows_.push_back(row);
        }
        const auto& p = peers[i];
        deviceRows_[i]->update(p, form_.selectedPeer == p.key(), form_.dropPeer == p.key(), sendEnabled);
    }
    deviceScroll_->setVisible(!peers.empty());
    noDevices_->setVisible(peers.empty());
    int height = 0;
    for (auto* row : deviceRows_) height += row->sizeHint().height() + deviceLayout_->spacing();
    deviceScroll_->setFixedHeight(std::min(height, kDeviceListMax));
}

void MainWindow::refreshTransfers() {
    const auto& all = state_.transfers();
    const std::size_t shown = std::min<std::size_t>(all.size(), kMaxTransferRows);
    while (transferRows_.size() > shown) {
        transferRows_.back()->hide();
        transferRows_.back()->deleteLater();
        transferRows_.pop_back();
    }
    for (std::size_t i = 0; i < shown; ++i) {
        if (i == transferRows_.size()) {
            auto* row = new TransferRow(state_);
            transferLayout_->addWidget(row);
            transferRows_.push_back(row);
        }
        transferRows_[i]->update(all[i]);
    }
    transfersHeading_->setVisible(shown > 0);
    transferList_->setVisible(shown > 0);
}

std::optional<PeerInfo> MainWindow::peerByKey(const std::string& key) const {
    for (const auto& p : state_.peers())
        if (p.key() == key) return p;
    return std::nullopt;
}

std::optional<PeerInfo> MainWindow::defaultTarget() const {
    if (form_.selectedPeer)
        if (auto p = peerByKey(*form_.selectedPeer)) return p;
    if (state_.peers().size() == 1) return state_.peers().front();
    return std::nullopt;
}

QList<QUrl> MainWindow::fileUrls(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return {};
    return localFiles(mime->urls());
}

std::optional<QList<QUrl>> MainWindow::acceptedFiles(const QMimeData* mime) {
    if (!state_.sendAllowed(kSendOffDrop)) return std::nullopt;
    QList<QUrl> urls = fileUrls(mime);
    if (urls.isEmpty()) return std::nullopt;
    return urls;
}

bool MainWindow::handleDrop(const PeerInfo& peer, const QMimeData* mime) {
    const auto accepted = acceptedFiles(mime);
    if (!accepted) return false;
    QMetaObject::invokeMethod(
        this, [this, peer, urls = *accepted] { state_.sendTo(peer, urls, {}, {}); }, Qt::QueuedConnection);
    return true;
}

bool MainWindow::handleDropBox(const QMimeData* mime) {
    const auto accepted = acceptedFiles(mime);
    if (!accepted) return false;
    QMetaObject::invokeMethod(
        this,
        [this, urls = *accepted] {
            if (auto target = defaultTarget()) {
                state_.sendTo(*target, urls, {}, {});
            } else {
                state_.setStatus(
                    state_.peers().empty()
                        ? QStringLiteral("Нет устройств рядом — бросьте файлы прямо на устройство")
                        : QStringLiteral("Выберите устройство (клик в списке) и бросьте файлы снова"));
            }
        },
        Qt::QueuedConnection);
    return true;
}

void MainWindow::sendLinkFromField() {
    const QString text = form_.link.trimmed();
    if (text.isEmpty()) return;
    if (!state_.sendOn()) {
        state_.setStatus(kSendOffDrop);
        return;
    }
    auto target = defaultTarget();
    if (!target) {
        state_.setStatus(
            state_.peers().empty()
                ? QStringLiteral("Нет устройств рядом — сначала запусти Lobbit на второй стороне")
                : QStringLiteral("Устройств несколько — кликните устройство, затем Enter"));
        return;
    }
    state_.sendTo(*target, {}, text, {});
    field_->clear();
}

void MainWindow::clickPeer(const std::string& key) {
    if (!state_.pendingUrls().isEmpty()) {
        if (auto peer = peerByKey(key)) {
            const QList<QUrl> urls = state_.pendingUrls();
            state_.sendTo(*peer, urls, {}, {});
            state_.setPendingUrls({});
        }
        return;
    }
    if (form_.selectedPeer == key)
        form_.selectedPeer.reset();
    else
        form_.selectedPeer = key;
    refreshNow();
}

void MainWindow::sendFieldTo(const std::string& key) {
    if (auto peer = peerByKey(key)) state_.sendTo(*peer, {}, form_.link, {});
}

void MainWindow::setDropPeer(const std::string& key, bool over) {
    if (over)
        form_.dropPeer = key;
    else if (form_.dropPeer == key)  // leaving A after entering B keeps B lit
        form_.dropPeer.reset();
    refreshNow();
}

void MainWindow::setDropBoxActive(bool over) {
    form_.dropBoxActive = over;
    dropBox_->setActive(over);
}

// ---------------------------------------------------------------- DropBox

DropBox::DropBox(MainWindow* window) : QFrame(window), window_(window) {
    setAcceptDrops(true);
    setFixedHeight(kDropBoxHeight);
    setAccessibleName(QStringLiteral("Перетащите сюда файлы или целые каталоги"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4 + 8, 4, 4 + 8, 4);
    layout->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignCenter);
    line_ = new ElidedLabel(2, this);
    caption_ = new ElidedLabel(2, this);
    line_->setAlignment(Qt::AlignHCenter);
    caption_->setAlignment(Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addWidget(line_);
    layout->addWidget(caption_);
    layout->addStretch(1);
}

void DropBox::restyle(const QPixmap& icon) {
    icon_->setPixmap(icon);
    pendingShown_.reset();  // the lines take the new colours at the next setContent
}

void DropBox::setContent(const QString& line, const QString& caption, bool pending) {
    if (pendingShown_ != pending) {
        pendingShown_ = pending;
        const QPalette pal = window_->palette();
        style::apply(line_, pending ? Font::callout : Font::body,
                     pending ? pal.color(QPalette::WindowText) : style::secondary(pal));
        style::apply(caption_, Font::caption, pending ? style::secondary(pal) : style::tertiary(pal));
    }
    line_->setText(line);
    caption_->setText(caption);
}

QString DropBox::lineText() const {
    return line_->text();
}
QString DropBox::captionText() const {
    return caption_->text();
}

void DropBox::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

void DropBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = active_ ? style::accent(palette()) : style::secondary(palette());
    if (!active_) c.setAlphaF(0.4);
    QPen pen(c, 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({3, 3});  // 6 on, 6 off at a width of 2
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);  // inside the edge
}

void DropBox::dragEnterEvent(QDragEnterEvent* e) {
    if (takeAsCopy(e)) window_->setDropBoxActive(true);
}

void DropBox::dragMoveEvent(QDragMoveEvent* e) {
    takeAsCopy(e);  // each move proposes the source's preferred action anew
}

void DropBox::dragLeaveEvent(QDragLeaveEvent*) {
    window_->setDropBoxActive(false);
}

void DropBox::dropEvent(QDropEvent* e) {
    window_->setDropBoxActive(false);
    if (takeAsCopy(e) && !window_->handleDropBox(e->mimeData())) e->ignore();
}

// ---------------------------------------------------------------- DeviceRow

DeviceRow::DeviceRow(MainWindow* window, const PeerInfo& peer)
    : QFrame(window), window_(window), peer_(peer) {
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setFixedSize(30, 30);
    icon_->setAlignment(Qt::AlignCenter);
    // The capsule sits at the end of the name's line, so that at the preferred width the
    // subtitle keeps its whole width beside the button; only a long name gives way.
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* nameLine = new QHBoxLayout();
    nameLine->setSpacing(6);
    name_ = new ElidedLabel(1, this);
    subtitle_ = new ElidedLabel(1, this);
    chosen_ = plainLabel(QStringLiteral("выбрано"), this);
    chosen_->setContentsMargins(8, 3, 8, 3);
    chosen_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // a capsule, never stretched
    nameLine->addWidget(name_, 1);
    nameLine->addWidget(chosen_, 0, Qt::AlignVCenter);
    texts->addLayout(nameLine);
    texts->addWidget(subtitle_);
    send_ = new QPushButton(QStringLiteral("Отправить ссылку"), this);
    send_->setAccessibleName(send_->text());
    layout->addWidget(icon_);
    layout->addLayout(texts, 1);
    layout->addWidget(send_);
    connect(send_, &QPushButton::clicked, this, [this] { window_->sendFieldTo(peer_.key()); });
    // Styled once: the window makes its rows anew when the theme changes.
    const QPalette pal = window_->palette();
    style::apply(name_, Font::body, pal.color(QPalette::WindowText));
    style::apply(subtitle_, Font::caption, style::secondary(pal));
    QPalette chip = chosen_->palette();
    chip.setColor(QPalette::WindowText, Qt::white);
    chosen_->setPalette(chip);
    chosen_->setFont(style::font(Font::caption, window_->font()));
    // The name's line is as tall with the capsule as without it: selecting moves nothing.
    name_->setMinimumHeight(chosen_->sizeHint().height());
    update(peer, false, false, false);
}

void DeviceRow::setIcon() {
    const QPalette pal = window_->palette();
    const qreal dpr = window_->devicePixelRatioF();
    const int side = QFontMetrics(style::font(Font::title3, window_->font())).height() + 4;
    switch (peerIconKind(peer_)) {
        case PeerIconKind::computer: {
            QIcon themed = QIcon::fromTheme(QStringLiteral("computer-laptop"), QIcon::fromTheme("computer"));
            icon_->setPixmap(themed.isNull() ? computerPixmap(side, dpr, pal.color(QPalette::WindowText))
                                             : themed.pixmap(QSize(side, side), dpr));
            icon_->setToolTip({});
            break;
        }
        case PeerIconKind::badge: {
            const Brand b = *brandForName(QString::fromStdString(peer_.name));
            icon_->setPixmap(badgePixmap(b, dpr, window_->font()));
            icon_->setToolTip(b.name);
            break;
        }
        case PeerIconKind::phone: {
            QIcon themed = QIcon::fromTheme(QStringLiteral("phone"), QIcon::fromTheme("smartphone"));
            icon_->setPixmap(themed.isNull() ? phonePixmap(side, dpr, style::secondary(pal))
                                             : themed.pixmap(QSize(side, side), dpr));
            icon_->setToolTip({});
            break;
        }
    }
}

void DeviceRow::update(const PeerInfo& peer, bool selected, bool dropOver, bool sendEnabled) {
    const bool newPeer = peer.name != peer_.name || peer.os != peer_.os || icon_->pixmap().isNull();
    peer_ = peer;
    if (newPeer) setIcon();
    name_->setText(QString::fromStdString(peer.name));
    subtitle_->setText(brandSubtitle(peer));
    chosen_->setVisible(selected);
    send_->setEnabled(sendEnabled);
    setAccessibleName(QString::fromStdString(peer.name) + QStringLiteral(", ") + brandSubtitle(peer) +
                      (selected ? QStringLiteral(", выбрано") : QString()));
    if (selected != selected_ || dropOver != dropOver_) {
        selected_ = selected;
        dropOver_ = dropOver;
        QWidget::update();
    }
}

bool DeviceRow::selectedShown() const {
    return !chosen_->isHidden();
}

QColor DeviceRow::background() const {
    QColor c = style::accent(window_->palette());
    if (dropOver_) {
        c.setAlphaF(0.18);
    } else if (selected_) {
        c.setAlphaF(0.10);
    } else {
        c = Qt::transparent;
    }
    return c;
}

void DeviceRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background());
    p.drawRoundedRect(QRectF(rect()), 6, 6);
    if (!chosen_->isHidden()) {
        p.setBrush(style::accent(window_->palette()));
        const QRectF r = chosen_->geometry();
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    if (hasFocus()) {
        QPen focus(style::accent(window_->palette()), 1.5);
        p.setPen(focus);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

void DeviceRow::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        window_->clickPeer(peer_.key());
}

void DeviceRow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        window_->clickPeer(peer_.key());
        return;
    }
    QFrame::keyPressEvent(e);
}

void DeviceRow::dragEnterEvent(QDragEnterEvent* e) {
    if (takeAsCopy(e)) window_->setDropPeer(peer_.key(), true);
}

void DeviceRow::dragMoveEvent(QDragMoveEvent* e) {
    takeAsCopy(e);
}

void DeviceRow::dragLeaveEvent(QDragLeaveEvent*) {
    window_->setDropPeer(peer_.key(), false);
}

void DeviceRow::dropEvent(QDropEvent* e) {
    window_->setDropPeer(peer_.key(), false);
    if (takeAsCopy(e) && !window_->handleDrop(peer_, e->mimeData())) e->ignore();
}

// ---------------------------------------------------------------- TransferRow

TransferRow::TransferRow(AppState& state) : state_(state) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 2, 0, 2);
    outer->setSpacing(2);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    icon_ = new QLabel(this);
    label_ = new ElidedLabel(1, this);
    outcome_ = plainLabel({}, this);
    counts_ = plainLabel({}, this);
    cancel_ = new TextButton(QStringLiteral("Отменить"), this);
    auto* running = new QHBoxLayout();
    running->setSpacing(8);
    running->addWidget(counts_);
    running->addWidget(cancel_);
    line->addWidget(icon_);
    line->addWidget(label_, 1);
    line->addWidget(outcome_, 0);
    line->addLayout(running);
    outer->addLayout(line);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(6);
    bar_->setRange(0, kBarSteps);
    outer->addWidget(bar_);
    connect(cancel_, &QAbstractButton::clicked, this,
            [this] { state_.cancel(QString::fromStdString(info_.id)); });
    // Styled once: the window makes its rows anew when the theme changes.
    style::apply(counts_, Font::caption, style::secondary(palette()));
    style::apply(cancel_, Font::caption, style::red(palette()));
}

void TransferRow::update(const TransferInfo& t) {
    if (!first_ && t == info_ && t.label == info_.label && t.total == info_.total) return;
    const bool directionChanged = first_ || t.incoming != info_.incoming;
    first_ = false;
    info_ = t;
    const QPalette pal = palette();
    const QFont f = font();
    if (directionChanged) {
        icon_->setPixmap(circleArrowPixmap(QFontMetrics(f).height(), devicePixelRatioF(),
                                           pal.color(QPalette::WindowText), t.incoming));
        icon_->setAccessibleName(t.incoming ? QStringLiteral("входящая") : QStringLiteral("исходящая"));
    }
    label_->setText(QString::fromStdString(t.label));
    const bool running = !t.done && !t.error && !t.cancelled;
    if (t.error) {
        style::apply(outcome_, Font::caption, style::red(pal));
        // A long error is cut, never allowed to widen the window; the whole text is the tooltip.
        const QString why = QString::fromStdString(*t.error);
        outcome_->setText(QFontMetrics(outcome_->font()).elidedText(why, Qt::ElideRight, kFailureTextMax));
        outcome_->setToolTip(Qt::convertFromPlainText(why));  // tooltips would take HTML
    } else if (t.cancelled) {
        style::apply(outcome_, Font::caption, style::secondary(pal));
        outcome_->setText(QStringLiteral("Отменено"));
    } else if (t.done) {
        style::apply(outcome_, Font::caption, style::green(pal));
        outcome_->setText(QStringLiteral("Готово"));
    }
    outcome_->setVisible(!running);
    counts_->setVisible(running);
    cancel_->setVisible(running);
    if (running) counts_->setText(byteCount(t.sent) + QStringLiteral(" / ") + byteCount(t.total));
    const bool bar = running && t.total >= 1;
    bar_->setVisible(bar);
    if (bar)
        bar_->setValue(
            static_cast<int>(kBarSteps * static_cast<double>(t.sent) / static_cast<double>(t.total)));
    setAccessibleName(QString::fromStdString(t.label));
}

QString TransferRow::outcomeText() const {
    return outcome_->isHidden() ? counts_->text() : outcome_->text();
}

bool TransferRow::barShown() const {
    return !bar_->isHidden();
}

}  // namespace lobbit::ui
