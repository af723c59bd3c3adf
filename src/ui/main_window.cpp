/*
 * Builds the window's widgets once and from then on brings them in line with the application state
 * and with form_, the little state the window keeps for itself. State signals and typing only
 * start a single-shot timer; its timeout runs refresh(), which rewrites the texts, matches device
 * and transfer rows to the lists by key, and fits the window's height last. Clicks and drag hovers
 * change form_ and redraw at once through refreshNow(). In the other direction, drops, clicks and
 * Enter look up a device by its key and hand files or text to the state. With many devices only a
 * span of rows around the scroll position exists, and layout margins stand in for the rest.
 */
#include "ui/main_window.hpp"

#include "ui/accessible.hpp"
#include "ui/autostart.hpp"
#include "ui/device_row.hpp"
#include "ui/drop_box.hpp"
#include "ui/elided_label.hpp"
#include "ui/file_drop.hpp"
#include "ui/icons.hpp"
#include "ui/style.hpp"
#include "ui/switch_actions.hpp"
#include "ui/transfer_row.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <unordered_map>

namespace lobbit::ui {

using style::Font;

namespace {

constexpr int kFrameMs = 33;         // redraws at most about 30 times a second
constexpr int kMaxTransferRows = 8;  // the newest are shown
constexpr int kDeviceListMax = 220;  // the device list scrolls past this height
// Qt lays out every row of a list whenever one comes or goes, so a row per device would keep the
// main thread busy for seconds while an office network fills the list. Up to kAllDeviceRows
// devices each have a row; beyond, only those the list shows and kSpareDeviceRows either side,
// the space of the others kept as margins.
constexpr int kAllDeviceRows = 64;
constexpr int kSpareDeviceRows = 8;
constexpr int kMinWidth = 340, kPreferredWidth = 360, kMaxWidth = 400;
constexpr int kMinHeight = 520;     // unless the screen is smaller
constexpr int kTitleBarGuess = 32;  // until the window manager has framed the window
constexpr int kComputerNameMax = 190;  // the computer's name beside the title; longer is elided

// Handed to sendAllowed() for drops and for Enter alike.
const QString kSendOffDrop = QStringLiteral("Отправка выключена — включите переключатель «Отправка»");

qreal dprOf(const QWidget* w) {
    return w->devicePixelRatioF();
}

// Strips spaces and tabs only, where QString::trimmed() takes off all white space. A string of
// blanks alone gives an empty one: for two spaces a reaches 2, equal to b, so the second loop does
// not run and mid() takes 0 characters.
QString trimmedSpacesTabs(const QString& s) {
    int a = 0, b = static_cast<int>(s.size());
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.mid(a, b - a);
}

}  // namespace

// ---------------------------------------------------------------- MainWindow

MainWindow::MainWindow(AppState& state, QString computerName, QWidget* parent)
    : QWidget(parent), state_(state), computerName_(std::move(computerName)) {
    setWindowTitle(QStringLiteral("Lobbit"));
    setWindowIcon(appIcon());
    setMinimumWidth(kMinWidth);
    setMaximumWidth(kMaxWidth);

    // Single-shot, so the first change starts a frame and later ones within it are drawn together;
    // an idle window has no timer running.
    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setInterval(kFrameMs);
    connect(frame_, &QTimer::timeout, this, &MainWindow::refresh);

    // The content scrolls when it needs more height than the window has, instead of overlapping.
    auto* outerLayout = new QVBoxLayout(this);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    page_ = new QScrollArea(this);
    page_->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, so its texts wrap or elide to the window; with
    // the horizontal bar switched off, anything wider could not be reached.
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
    receiveSwitch_ = new QCheckBox(this);
    sendSwitch_ = new QCheckBox(this);
    SwitchActions::show(SwitchActions::of(state_).receive(), receiveSwitch_);
    SwitchActions::show(SwitchActions::of(state_).send(), sendSwitch_);
    modeHintLabel_ = new ElidedLabel(8, this);  // our own text, always whole
    switches->addWidget(receiveSwitch_);
    switches->addWidget(sendSwitch_);
    switches->addWidget(new autostart::Switch(state_, this));
    switches->addWidget(modeHintLabel_);
    root->addLayout(switches);

    dropBox_ = new DropBox(this, this);
    root->addWidget(dropBox_);
    connect(dropBox_, &DropBox::hovered, dropBox_, &DropBox::setActive);
    connect(dropBox_, &DropBox::dropped, this, &MainWindow::dropOnBox);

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
    // Stays the last item: bindRows() inserts rows at 0, 1, 2 and so on, in front of it. It takes
    // up the height the rows leave over.
    deviceLayout_->addStretch(1);
    deviceScroll_->setWidget(deviceList_);
    deviceScroll_->viewport()->setAutoFillBackground(false);
    deviceList_->setAutoFillBackground(false);
    root->addWidget(deviceScroll_);
    // Scrolled far enough, a crowd's list needs the rows of other devices.
    connect(deviceScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // Small lists already have a row for each device, so scrolling them costs nothing here.
        // For a crowd the rows are rebound only when the present span no longer reaches far
        // enough.
        if (state_.peers().size() > kAllDeviceRows && !deviceSpanCovers(deviceFirst_, deviceRows_.size())) {
            refreshDevices();
            // Lays out the new rows and margins now rather than at the posted layout request, so
            // the scrolled list is not painted with the old geometry.
            deviceLayout_->activate();
        }
    });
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
    // A drop right after the switch is answered by the switch's new position.
    connect(&state_, &AppState::sendOnChanged, this, &MainWindow::takeFiles);

    // Comes after all the widgets, which it touches, and before resize() and refresh(), which use
    // the preferred width and the row pitch it measures.
    restyle();
    resize(preferredWidth_, kMinHeight);
    refresh();
}

// Wide enough for a typical device row (selected, its maker's subtitle, the button) and a
// typical running transfer beside its counts, in the desktop's fonts: 360 with small fonts,
// up to 400 with larger ones.
int MainWindow::typicalRowsWidth() {
    // Measures two throwaway rows that never appear; both live on the stack and are gone when the
    // method returns.
    const PeerInfo typical{"typical", "Galaxy S23", "android", {}};
    DeviceRow device(this, typical);
    device.hide();
    device.update(typical, true, false, true);
    TransferInfo sending;
    sending.id = "typical";
    sending.label = "→ Galaxy S23: файлы";
    // 700 MiB of 2 GiB, so that the counts are several characters long, as in a real large
    // transfer.
    sending.sent = 734003200;
    sending.total = 2147483648;
    TransferRow transfer(sending.id);
    transfer.update(sending);
    // In the window their texts give way; here they count at their whole width.
    for (QWidget* row : {static_cast<QWidget*>(&device), static_cast<QWidget*>(&transfer)}) {
        for (auto* label : row->findChildren<ElidedLabel*>())
            label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Drops the layout's cached hints, so that sizeHint() below counts the labels under their
        // new policies.
        row->layout()->invalidate();
    }
    const int rows = std::max(device.sizeHint().width(), transfer.sizeHint().width());
    // A first value for shownDevices() before any device row exists; refreshDevices() measures
    // again from a real row once it keeps only a span of them.
    devicePitch_ = device.sizeHint().height() + deviceLayout_->spacing();
    const QMargins m = page_->widget()->layout()->contentsMargins();
    // With margins of 16 on both sides, rows of 350 give 382; rows of 300 give 332, raised to 360,
    // and rows of 390 give 422, cut to 400.
    return std::clamp(rows + m.left() + m.right(), kPreferredWidth, kMaxWidth);
}

// Wrapped texts make the height depend on the width, so the layout is asked for its height at this
// width whenever it supports that.
int MainWindow::naturalHeight(int width) const {
    const QLayout* l = page_->widget()->layout();
    return l->hasHeightForWidth() ? l->totalHeightForWidth(width) : l->totalSizeHint().height();
}

// The height the content area may have: the screen's free height less the window frame. With 1040
// free and a frame of 32 that is 1008. Without a screen there is no limit, and the result is never
// below 1.
int MainWindow::availableHeight() const {
    const QScreen* sc = screen();
    if (!sc) return QWIDGETSIZE_MAX;
    const int frame = isVisible() ? std::max(0, frameGeometry().height() - height()) : kTitleBarGuess;
    return std::max(1, sc->availableGeometry().height() - frame);
}

QSize MainWindow::sizeHint() const {
    const int avail = availableHeight();
    // The lower bound is itself cut to avail, because std::clamp needs low ≤ high. With avail
    // 1008, a natural height of 700 stays and 300 becomes 520; with avail 480 the result is 480.
    return {preferredWidth_, std::clamp(naturalHeight(preferredWidth_), std::min(kMinHeight, avail), avail)};
}

// Resizes only when the content's natural height differs from the one last fitted, or when the
// window is taller than the screen allows. If the user pulls a window with 650 of content to 800,
// it stays at 800 through any number of refreshes; once a new row makes the content 700, the
// window goes to 700.
void MainWindow::fitToContent() {
    const int avail = availableHeight();
    const int least = std::min(kMinHeight, avail);
    // The minimum follows the screen and must be lowered before the resize below, or a smaller
    // screen's height would be refused.
    if (minimumHeight() != least) setMinimumHeight(least);
    // Applies pending layout changes first, so that the height measured next includes rows and
    // texts just changed.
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
    // The native window exists only once the widget is being shown, so the connection cannot be
    // made in the constructor. The flag keeps later shows from connecting again.
    if (!screenWatched_ && windowHandle()) {
        screenWatched_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] {
            // No content measures -1, so the next fitToContent() cannot take its early return for
            // unchanged content.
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
    // Starts from the font that apply() has just set; making it bold earlier would be overwritten.
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    style::apply(nameLabel_, Font::caption, style::secondary(pal));
    // Measured after the caption font is set. A name whose hint is 120 wide gets a minimum of 122
    // and stays whole; one of 260 gets 190, which is also the maximum, and is elided.
    nameLabel_->setMinimumWidth(std::min(kComputerNameMax, nameLabel_->sizeHint().width() + 2));
    style::apply(modeHintLabel_, Font::caption, style::secondary(pal));
    style::apply(devicesHeading_, Font::headline, pal.color(QPalette::WindowText));
    style::apply(devicesCaption_, Font::caption, style::secondary(pal));
    style::apply(noDevices_, Font::callout, style::secondary(pal));
    style::apply(transfersHeading_, Font::headline, pal.color(QPalette::WindowText));
    style::apply(status_, Font::callout, style::secondary(pal));
    const int side = QFontMetrics(style::font(Font::title2, font())).height() + 4;
    dropBox_->restyle(trayArrowPixmap(side, dprOf(this), style::secondary(pal)));
    // Only a window still at the old preferred width follows the new one, for example from 360 to
    // 382; a width the user has chosen is kept.
    const int wasPreferred = preferredWidth_;
    preferredWidth_ = typicalRowsWidth();
    if (width() == wasPreferred && wasPreferred != preferredWidth_) resize(preferredWidth_, height());
}

void MainWindow::changeEvent(QEvent* e) {
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::FontChange ||
        e->type() == QEvent::ThemeChange) {
        // Our own colours follow the theme; the rows redraw themselves.
        QTimer::singleShot(0, this, [this] {
            // Runs first, so that width and pitch come from the new fonts before rows are made
            // again.
            restyle();
            for (auto* row : deviceRows_) row->deleteLater();
            // With the vector empty, bindRows() finds no row to keep and refreshNow() makes new
            // ones. The old ones are deleted once control is back in the event loop.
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
        // Ignoring the event keeps Qt from closing the window; it is only hidden, with its widgets
        // and what the user typed intact.
        e->ignore();
        hide();
        return;
    }
    // Nothing could bring a hidden window back, and the program must not receive unseen.
    QWidget::closeEvent(e);
    QCoreApplication::quit();
}

void MainWindow::scheduleRefresh() {
    // A running frame is not restarted: under a steady stream of changes a restart would push the
    // redraw back again and again. Changes at 0, 10 and 20 ms give one refresh at about 33 ms.
    if (!frame_->isActive()) frame_->start();
}

void MainWindow::refreshNow() {
    // The refresh below covers whatever the pending frame was started for.
    frame_->stop();
    refresh();
}

QString MainWindow::modeHint() const {
    if (state_.receiveOn() && state_.sendOn())
        return QStringLiteral("Полный режим: принимаем и отправляем. Значок на панели — без перечёркивания.");
    // At least one switch is off here, so the joined text is never empty; with both off the two
    // parts are separated by a semicolon.
    QStringList parts;
    if (!state_.receiveOn())
        parts << QStringLiteral(
            "приём выключен: этот компьютер не виден другим устройствам, идущий приём оборван");
    if (!state_.sendOn())
        parts << QStringLiteral(
            "отправка выключена: дроп, «Открыть с помощью», файловый менеджер и Enter игнорируются");
    return parts.join(QStringLiteral("; "));
}

// The first thing that matters wins: sending switched off, then no devices, then a selection, then
// a single device, and last a choice between several. refreshDropBox() shows it only while no
// files wait.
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
    modeHintLabel_->setText(modeHint());
    refreshDropBox();
    refreshDevices();
    // After typing the two are equal, since textChanged has already stored the text in form_.link.
    // Setting it regardless would move the cursor to the end and clear the undo history at each
    // frame.
    if (field_->text() != form_.link) field_->setText(form_.link);
    refreshTransfers();
    status_->setText(state_.status());
    status_->setVisible(!state_.status().isEmpty());
    // Last, because it measures what the calls above have shown, hidden or rewritten.
    fitToContent();
}

void MainWindow::refreshDropBox() {
    const auto& pending = state_.pendingUrls();
    if (!pending.isEmpty()) {
        // Names at most three files: five give three names and an ellipsis, three give just the
        // names. cleanPath() removes a folder's trailing slash, without which step fileName()
        // would return nothing.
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
}

DeviceRow* MainWindow::makeDeviceRow(const PeerInfo& peer) {
    auto* row = new DeviceRow(this, peer);
    // Gives a new row the present position of the switch; takeFiles() brings existing rows up to
    // date when it changes. The signals below carry the device's key, so each handler looks the
    // device up afresh.
    row->setTakesFiles(state_.sendOn());
    connect(row, &DeviceRow::clicked, this, &MainWindow::clickPeer);
    connect(row, &DeviceRow::sendRequested, this, &MainWindow::sendFieldTo);
    connect(row, &DeviceRow::hovered, this, &MainWindow::setDropPeer);
    connect(row, &DeviceRow::dropped, this, &MainWindow::dropOnPeer);
    return row;
}

void MainWindow::takeFiles() {
    dropBox_->setTakesFiles(state_.sendOn());
    for (auto* row : deviceRows_) row->setTakesFiles(state_.sendOn());
}

// What binds a row to its item: a transfer's id; a device's key, since two endpoints may claim
// one device id.
static const std::string& rowKey(const TransferInfo& t) { return t.id; }
static const std::string& rowKey(const PeerInfo& p) { return p.key(); }

// Rows are matched to the list by key and kept; a row never shows another device than its own.
template <typename Row, typename Item, typename Make>
static std::vector<Row*> bindRows(std::vector<Row*>& rows, QVBoxLayout* layout, const Item* items,
                                  std::size_t count, Make make) {
    // Starts with the present rows by key. Each row that finds its item is taken out, so what is
    // left after the first loop are rows whose item is gone.
    std::unordered_map<std::string, Row*> byId;
    for (auto* row : rows) byId.emplace(row->id(), row);
    std::vector<Row*> bound;
    bound.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = byId.find(rowKey(items[i]));
        bound.push_back(it == byId.end() ? make(items[i]) : it->second);
        if (it != byId.end()) byId.erase(it);
    }
    for (auto& [id, row] : byId) {
        // deleteLater() acts only back in the event loop, so the row is taken out of the layout
        // and hidden first; otherwise it would still count in the heights measured during this
        // refresh.
        layout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    // Moves only rows that are out of place. When A B C becomes X A B C, X goes in at 0, and A, B
    // and C are then found at 1, 2 and 3 and left alone. Inserting a widget also makes it a child
    // of the layout's widget, which owns it from then on.
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const int at = static_cast<int>(i);
        if (layout->indexOf(bound[i]) == at) continue;
        layout->removeWidget(bound[i]);
        layout->insertWidget(at, bound[i]);
    }
    return bound;
}

// The devices the list shows now, as [first, end) of the model's order.
std::pair<int, int> MainWindow::shownDevices() const {
    // At least 1, since it is a divisor below.
    const int pitch = std::max(devicePitch_, 1);
    const int top = deviceScroll_->verticalScrollBar()->value();
    // Counts at least one row's height, even while the viewport has not been given a size yet.
    const int view = std::max(deviceScroll_->viewport()->height(), pitch);
    const int count = static_cast<int>(state_.peers().size());
    // A row is shown once any of it is: the top may fall in the space below one.
    const int first = (top + deviceLayout_->spacing()) / pitch;
    // With a pitch of 50, spacing 2, top 148 and a view of 220, first is 150 / 50 = 3, as row 2
    // ends at 148; the end is 368 / 50 + 1 = 8, so rows 3 to 7 are shown. Both ends are cut to
    // count, for a scroll position left over from a longer list.
    return {std::min(first, count), std::min((top + view) / pitch + 1, count)};
}

// True when the rows [first, first + size) hold every device shown and a few either side.
bool MainWindow::deviceSpanCovers(int first, std::size_t size) const {
    const auto [shownFirst, shownEnd] = shownDevices();
    const int count = static_cast<int>(state_.peers().size());
    // Whole division gives 2, well below the 8 spare rows that refreshDevices() adds on either
    // side. With devices 20 to 24 shown, rows 12 to 32 are made, and the list can scroll 6 rows
    // either way before they must be rebound.
    const int slack = kSpareDeviceRows / 3;
    return first <= std::max(0, shownFirst - slack) &&
           first + static_cast<int>(size) >= std::min(count, shownEnd + slack);
}

void MainWindow::refreshDevices() {
    const auto& peers = state_.peers();
    const int count = static_cast<int>(peers.size());
    const bool sendEnabled = state_.sendOn() && !trimmedSpacesTabs(form_.link).isEmpty();
    int first = 0, size = count;
    if (count > kAllDeviceRows) {
        const auto [shownFirst, shownEnd] = shownDevices();
        // The present start is kept while it still covers the view, so an ordinary frame moves no
        // rows; otherwise the span is placed anew around the devices shown.
        size = std::min(count, shownEnd - shownFirst + 2 * kSpareDeviceRows);
        first = deviceSpanCovers(deviceFirst_, static_cast<std::size_t>(size))
                    ? deviceFirst_
                    : shownFirst - kSpareDeviceRows;
        // Keeps the span inside the list. Of 100 devices with 21 rows, a start of -8 at the top
        // becomes 0, and 87 at the bottom becomes 79.
        first = std::clamp(first, 0, count - size);
    }
    // A focused row the list scrolled away from goes: the focus moves to the first device shown,
    // where the user looks, not to Qt's next in the chain, which would scroll the list back there.
    const DeviceRow* focused = nullptr;
    // The focus may be on the row itself or on a widget inside it.
    if (QWidget* focus = QApplication::focusWidget())
        for (auto* row : deviceRows_)
            if (focus == row || row->isAncestorOf(focus)) focused = row;
    // Turns false at the first device of the new span that has the focused row's key. It also
    // stays true when that device has left the list altogether.
    bool focusGoes = focused != nullptr;
    for (int i = first; i < first + size && focusGoes; ++i)
        focusGoes = peers[static_cast<std::size_t>(i)].key() != focused->id();
    // Parks the focus on the list before bindRows() hides the row, since Qt moves the focus along
    // when a focused widget is hidden.
    if (focusGoes) deviceList_->setFocus(Qt::OtherFocusReason);
    deviceFirst_ = first;
    const std::vector<DeviceRow*> before = deviceRows_;
    // Only the span is bound, so from here on row i belongs to peers[first + i].
    deviceRows_ = bindRows(deviceRows_, deviceLayout_, peers.data() + first, static_cast<std::size_t>(size),
                           [this](const PeerInfo& p) { return makeDeviceRow(p); });
    if (focusGoes && !deviceRows_.empty()) {
        // Turns the model's index into one within the span. size is at least 1 here, as there are
        // rows.
        const auto index = std::clamp(shownDevices().first - first, 0, size - 1);
        deviceRows_[static_cast<std::size_t>(index)]->setFocus(Qt::OtherFocusReason);
    }
    // Tab walks the devices in the list's order, whenever each row was made, and on to the field;
    // only rows that came or moved change it, not each frame of a transfer.
    if (deviceRows_ != before) {
        for (std::size_t i = 0; i + 1 < deviceRows_.size(); ++i)
            QWidget::setTabOrder(deviceRows_[i], deviceRows_[i + 1]);
        if (!deviceRows_.empty()) QWidget::setTabOrder(deviceRows_.back(), field_);
    }
    for (int i = 0; i < size; ++i) {
        const auto& p = peers[static_cast<std::size_t>(first + i)];
        deviceRows_[static_cast<std::size_t>(i)]->update(p, form_.selectedPeer == p.key(),
                                                         form_.dropPeer == p.key(), sendEnabled);
    }
    deviceScroll_->setVisible(!peers.empty());
    noDevices_->setVisible(peers.empty());
    int height = 0;
    if (size == count) {
        for (auto* row : deviceRows_) height += row->sizeHint().height() + deviceLayout_->spacing();
        deviceLayout_->setContentsMargins(0, 0, 0, 0);
    } else {
        // There is a first row: this branch needs more than kAllDeviceRows devices, and the span
        // then holds at least the spare rows.
        devicePitch_ = deviceRows_.front()->sizeHint().height() + deviceLayout_->spacing();
        height = count * devicePitch_;
        // Margins fill the place of absent rows, so the scroll range stays that of the full list.
        // With 100 devices, a pitch of 50 and rows 12 to 32 present, 600 above, 1050 of rows and
        // 3350 below add up to 5000.
        deviceLayout_->setContentsMargins(0, first * devicePitch_, 0, (count - first - size) * devicePitch_);
    }
    // Three rows with a pitch of 50 make the list 150 high; a longer list stops at 220 and
    // scrolls.
    deviceScroll_->setFixedHeight(std::min(height, kDeviceListMax));
}

void MainWindow::refreshTransfers() {
    const auto& all = state_.transfers();
    const std::size_t shown = std::min<std::size_t>(all.size(), kMaxTransferRows);
    transferRows_ =
        bindRows(transferRows_, transferLayout_, all.data(), shown, [this](const TransferInfo& t) {
            // Made without naming a parent; bindRows() puts it in the layout, and so under the
            // list widget.
            auto* row = new TransferRow(t.id);
            connect(row, &TransferRow::cancelRequested, this,
                    [this](const std::string& id) { state_.cancel(QString::fromStdString(id)); });
            return row;
        });
    for (std::size_t i = 0; i < shown; ++i) transferRows_[i]->update(all[i]);
    transfersHeading_->setVisible(shown > 0);
    transferList_->setVisible(shown > 0);
}

// Returns a copy, which stays valid when the list of devices changes. A device that has left gives
// nothing, and the callers then send nothing to it.
std::optional<PeerInfo> MainWindow::peerByKey(const std::string& key) const {
    for (const auto& p : state_.peers())
        if (p.key() == key) return p;
    return std::nullopt;
}

// A selected device that is no longer in the list counts as no selection: a sole remaining device
// is then the target, while none or several give no target.
std::optional<PeerInfo> MainWindow::defaultTarget() const {
    if (form_.selectedPeer)
        if (auto p = peerByKey(*form_.selectedPeer)) return p;
    if (state_.peers().size() == 1) return state_.peers().front();
    return std::nullopt;
}

std::optional<QList<QUrl>> MainWindow::acceptedFiles(const QList<QUrl>& files) {
    // Asked before the empty check, so a drop while sending is off is answered whatever it holds.
    if (!state_.sendAllowed(kSendOffDrop)) return std::nullopt;
    if (files.isEmpty()) return std::nullopt;
    return files;
}

void MainWindow::dropOnPeer(const std::string& key, const QList<QUrl>& files) {
    const auto accepted = acceptedFiles(files);
    const auto peer = peerByKey(key);
    if (!accepted || !peer) return;
    // After the drop's own event: the drag source is answered first.
    QMetaObject::invokeMethod(
        this, [this, peer = *peer, urls = *accepted] { state_.sendTo(peer, urls, {}, {}); },
        Qt::QueuedConnection);
}

void MainWindow::dropOnBox(const QList<QUrl>& files) {
    const auto accepted = acceptedFiles(files);
    if (!accepted) return;
    QMetaObject::invokeMethod(
        this,
        [this, urls = *accepted] {
            // The target is chosen when the queued call runs, from the selection and devices of
            // that moment.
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
}

void MainWindow::sendLinkFromField() {
    const QString text = form_.link.trimmed();
    // Enter on a blank field does nothing, not even set a status.
    if (text.isEmpty()) return;
    if (!state_.sendAllowed(kSendOffDrop)) return;
    auto target = defaultTarget();
    if (!target) {
        state_.setStatus(
            state_.peers().empty()
                ? QStringLiteral("Нет устройств рядом — сначала запусти Lobbit на второй стороне")
                : QStringLiteral("Устройств несколько — кликните устройство, затем Enter"));
        return;
    }
    state_.sendTo(*target, {}, text, {});
    // Emits textChanged, which empties form_.link and schedules a refresh; the text sent is a
    // separate copy.
    field_->clear();
}

void MainWindow::clickPeer(const std::string& key) {
    // While files wait, a click never changes the selection. If the device has just gone, the
    // files go on waiting.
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
    // Shows the new choice at once instead of at the next frame.
    refreshNow();
}

void MainWindow::sendFieldTo(const std::string& key) {
    // Unlike Enter, passes the text untrimmed and leaves it in the field, so it can be sent to
    // another device too.
    if (auto peer = peerByKey(key)) state_.sendTo(*peer, {}, form_.link, {});
}

void MainWindow::setDropPeer(const std::string& key, bool over) {
    if (over)
        form_.dropPeer = key;
    else if (form_.dropPeer == key)  // leaving A after entering B keeps B lit
        form_.dropPeer.reset();
    // Redraws straight away, so the highlight and the drag stay together.
    refreshNow();
}

}  // namespace lobbit::ui
