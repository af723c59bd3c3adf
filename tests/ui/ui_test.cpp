// The real widgets against a real application state, driven by real events on the offscreen
// platform. The state's network side is a real service that nobody else can reach.
#include "state/app_state_config.hpp"
#include "support/quiet_state.hpp"
#include "ui/app_delegate.hpp"
#include "ui/brands.hpp"
#include "ui/byte_count.hpp"
#include "ui/device_row.hpp"
#include "ui/drop_box.hpp"
#include "ui/elided_label.hpp"
#include "ui/icons.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_desktop_services.hpp"
#include "ui/transfer_row.hpp"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

using namespace lobbit;
using namespace lobbit::ui;

namespace {

// The fourth member is left value-initialised. twoDevicesOfOneIdAreTwoRows fills in the endpoint
// name afterwards, since it needs two peers that share an id. The default os makes a peer a phone
// or a brand badge, whatever its name says.
PeerInfo peer(std::string id, std::string name, std::string os = "android") {
    return PeerInfo{std::move(id), std::move(name), std::move(os), {}};
}

// The caller owns the data and must keep it alive while the drag events run, because the events
// hold a bare pointer to it. realDrag is the other way round: there QDrag takes ownership, so its
// callers pass a plain new object.
std::unique_ptr<QMimeData> files(const QList<QUrl>& urls) {
    auto m = std::make_unique<QMimeData>();
    m->setUrls(urls);
    return m;
}

// What a device row shows: the "выбрано" capsule, and its button.
bool chosen(DeviceRow* row) {
    // findChildren returns hidden labels too, so finding the capsule proves nothing by itself; its
    // visibility is the answer. isVisible is also false while the row or the window is hidden, so
    // the window must be shown before this is asked.
    for (auto* l : row->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("выбрано")) return l->isVisible();
    return false;
}
QPushButton* sendButton(QWidget* row) {
    // Gives the first push button anywhere below the row, or null when there is none. Callers use
    // the result without a check, so a row without a button crashes the run rather than failing
    // one comparison.
    return row->findChild<QPushButton*>();
}
// What a transfer row shows right of its label: its outcome, or its counts while it runs.
QString outcomeText(TransferRow* row) {
    // The cast skips the elided label that carries the transfer's title, which leaves the outcome
    // or the counts. isHidden looks at the label's own state, where isVisible would also depend on
    // its ancestors.
    for (auto* l : row->findChildren<QLabel*>())
        if (!qobject_cast<ElidedLabel*>(l) && !l->isHidden() && !l->text().isEmpty()) return l->text();
    return {};
}
QAbstractButton* cancelButton(TransferRow* row) {
    // Found by its text, so a change of wording in the row must be repeated here. A hidden button
    // is returned as well; callers that care ask for isVisible or isHidden themselves, and null
    // means that no such button exists.
    for (auto* b : row->findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("Отменить")) return b;
    return nullptr;
}
bool barShown(TransferRow* row) {
    return !row->findChild<QProgressBar*>()->isHidden();
}
QString dropBoxLine(DropBox* box, int i) {
    // Indexes the box's elided labels in child order: 0 is the headline, such as the names ready
    // to be sent, and 1 is the line of advice under it. Adding an elided label before these in the
    // box shifts both.
    return box->findChildren<ElidedLabel*>()[i]->text();
}

// Drags `mime` over `target` and drops it; answers whether the drop was accepted.
bool dragAndDrop(QWidget* target, const std::unique_ptr<QMimeData>& mime) {
    const QPoint at = target->rect().center();
    // The events go straight to the widget, with no QDrag and no platform drag behind them, so
    // this works on the offscreen platform too. The position is in the target's own coordinates,
    // and copy is the one action offered.
    QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // Qt sends no drop to a widget that ignored the enter, and this keeps to that. A false result
    // therefore means refused on entering or refused on dropping; callers cannot tell which.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    // The event loop runs while waiting, so timers, queued calls and redraws go on. It returns as
    // soon as the condition holds, and the time is just the upper limit before a failure.
    return QTest::qWaitFor(done, ms);
}

// Runs one test function of this program in a process of its own on the platform `platform`
// (with `env` set); its output is shown when it fails.
bool runElsewhere(const QString& platform, const QString& function, const QStringList& env = {}) {
    QProcess child;
    // The child starts from this process's environment, so paths and the like carry over. The
    // platform is set next and the entries of env last, so an entry in env wins over both.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // Splits at the first equals sign and keeps later ones in the value: A=b=c gives the name A
    // and the value b=c. Bus addresses contain equals signs themselves, so splitting into plain
    // pairs would cut them short.
    for (const auto& kv : env) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    child.setProcessEnvironment(e);
    // Both output streams come back as one text, so a failure printed by the child keeps its order
    // among the child's warnings.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The same executable is started with the function's name as its argument, which makes QTest
    // run just that function. The function must then see from its surroundings that it is the
    // child, or it would start children without end.
    child.start(QCoreApplication::applicationFilePath(), {function});
    if (!child.waitForFinished(60000)) child.kill();
    const bool ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!ok) qWarning().noquote() << child.readAll();
    return ok;
}

// Drags `mime` with a real QDrag, as a file manager would (preferring a move), from outside
// `target` onto it, and answers what the drag was told was done.
Qt::DropAction realDrag(QWidget* target, QMimeData* mime, Qt::DropActions offered) {
    QWindow* window = target->window()->windowHandle();
    // Scrolls all enclosing scroll areas, from the inside out, until the target is in view. This
    // must come before the position is computed, as scrolling moves the target inside the window.
    for (QWidget* w = target->parentWidget(); w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(target);
    const QPoint at = target->mapTo(target->window(), target->rect().center());
    auto* drag = new QDrag(target);
    // From here on the drag owns the mime data, so the caller must not delete it.
    drag->setMimeData(mime);
    // exec below blocks in an event loop of its own, so the mouse has to be scheduled beforehand.
    // The timer fires inside that loop, and the captures are by value because they are used later.
    QTimer::singleShot(20, target, [=] {
        // The first position is meant to lie outside the target, so that the next move enters it.
        // The second move on the target differs by a few pixels, so it is a real move, and the
        // release at the same spot makes the drop.
        QTest::mouseMove(window, QPoint(1, 1));
        QTest::mouseMove(window, at);
        QTest::mouseMove(window, at + QPoint(2, 1));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(2, 1));
    });
    // The move is the preferred action and the target may change it. The result is IgnoreAction
    // when the target refused the drop.
    return drag->exec(offered, Qt::MoveAction);
}

}  // namespace

// What the machine's file manager would be: org.freedesktop.FileManager1 on a private bus,
// recording every ShowItems call.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    // One entry per call, in order of arrival, holding the URIs of that call. The number of calls
    // matters as much as their content, since it stands for the number of windows a file manager
    // would open.
    QList<QStringList> calls;
  public Q_SLOTS:
    // The slot's name and its two parameters are what the bus exports as the method, so neither
    // may be changed freely. The second string is part of the method's signature and is ignored.
    void ShowItems(const QStringList& uris, const QString&) { calls << uris; }
};

// QTest calls init and cleanup around each test function, and around each data row, so they all
// start with a fresh folder, state and window. Tests change the state through its own calls or
// through input events, then read the widgets back with the helpers below, which wait for the
// redraw first.
class UiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> tmp;
    // The window works on this state, so the state must outlive it. It is declared before the
    // window, so even plain destruction of the members takes the window down first.
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainWindow> window;

    // The visible rows of type Row, top to bottom, once the window has drawn what changed.
    template <typename Row>
    QList<Row*> shown() const {
        // Waits for the redraw first, as rows are added, moved or hidden when the window draws.
        // Each call to rows() or transferRows() therefore costs about a tenth of a second, and
        // pointers from before a change may be out of place.
        frames();
        QList<Row*> out;
        // Rows that exist but are hidden are left out. Rows scrolled out of sight still count as
        // visible to Qt, so a test that wants what the eye sees must compare with the viewport as
        // well.
        for (auto* r : window->findChildren<Row*>())
            if (r->isVisible()) out << r;
        // The position is taken in window coordinates, and the sort uses it because findChildren
        // returns rows in order of creation, which differs from the order on screen once a device
        // appears in the middle.
        auto top = [&](Row* r) { return r->mapTo(window.get(), QPoint(0, 0)).y(); };
        std::sort(out.begin(), out.end(), [&](Row* a, Row* b) { return top(a) < top(b); });
        return out;
    }
    QList<DeviceRow*> rows() const { return shown<DeviceRow>(); }
    QList<TransferRow*> transferRows() const { return shown<TransferRow>(); }
    // The window redraws at its own pace: what the user sees a few frames later.
    static void frames() {
        // Ninety milliseconds is about five frames at 60 Hz. The extra round of events afterwards
        // handles what the last frame posted.
        QTest::qWait(90);
        QApplication::processEvents();
    }
    // The colour a device row is filled with, as the window draws it: left of its icon.
    QColor shade(DeviceRow* row) const {
        frames();
        // Four pixels from the left edge at half height is clear of the icon and the texts, so the
        // pixel shows the row's fill alone. Grabbing one pixel makes the window paint itself, and
        // the result includes what lies behind a translucent fill.
        const QPoint at = row->mapTo(window.get(), QPoint(4, row->height() / 2));
        return window->grab(QRect(at, QSize(1, 1))).toImage().pixelColor(0, 0);
    }
    QLineEdit* field() const { return window->findChild<QLineEdit*>(); }
    ElidedLabel* status() const {
        // The line is recognised by having the very text the state holds now. Null therefore means
        // either an empty status or a window that has not caught up yet, which is why callers poll
        // for it.
        for (auto* l : window->findChildren<ElidedLabel*>())
            if (!l->text().isEmpty() && l->text() == state->status()) return l;
        return nullptr;
    }
    // Applies what changed and lets the layouts settle, as the next frames would.
    void settle() const {
        // Two rounds, because a row added in the first can change sizes that the layouts and the
        // window take up in the second. Tests that measure geometry use this instead of a single
        // round.
        frames();
        frames();
    }
    // Neither done nor error is set, so the transfer counts as running and its row shows counts
    // and the button to cancel. Handing in the same id again updates that transfer instead of
    // adding one.
    static TransferInfo running(std::string id, std::string label, std::int64_t sent, std::int64_t total) {
        TransferInfo t;
        t.id = std::move(id);
        t.label = std::move(label);
        t.sent = sent;
        t.total = total;
        return t;
    }
    DropBox* dropBox() const { return window->findChild<DropBox*>(); }
    void setPeers(std::vector<PeerInfo> peers) {
        // The event carries the whole list, so a device missing from it has left. Tests let a
        // device go by sending the list without it.
        state->handle(event::Peers{std::move(peers)});
        frames();
    }
    QUrl file(const std::string& name) {
        // The file really exists and holds one byte, so n such files make a total of n bytes.
        // Calling this twice with one name writes the same file again.
        test::writeFile(*tmp / name, "x");
        return QUrl::fromLocalFile(QString::fromStdString((*tmp / name).string()));
    }
    // The rows sendTo made, newest first.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& t : state->transfers()) out.push_back(t.label);
        return out;
    }

  private Q_SLOTS:
    void init() {
        // The order matters: the state is given the folder and the window is given the state. The
        // wait for exposure at the end is there because visibility, focus and grabbed colours mean
        // little before the window is on the screen.
        tmp = std::make_unique<test::TempDir>();
        state = test::quietState(*tmp, std::chrono::milliseconds(60000));
        window = std::make_unique<MainWindow>(*state, QStringLiteral("Рабочий"));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() {
        // Taken down in the reverse of init: the window uses the state, and the state may still
        // use its files in the folder.
        window.reset();
        state.reset();
        tmp.reset();
    }

    // Columns are the device's name, the brand expected and the mark expected. Two empty strings
    // mean that no brand is to be found.
    void brands_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("brand");
        QTest::addColumn<QString>("mark");
        QTest::newRow("galaxy") << "Galaxy S23"
                                << "Samsung"
                                << "S";
        QTest::newRow("redmi") << "Redmi Note 12"
                               << "Xiaomi"
                               << "Mi";
        QTest::newRow("mi 9") << "Mi 9"
                              << "Xiaomi"
                              << "Mi";
        QTest::newRow("poco") << "POCO F5"
                              << "POCO"
                              << "P";
        QTest::newRow("moto") << "moto g54"
                              << "Motorola"
                              << "M";
        QTest::newRow("rog") << "ROG Phone 7"
                             << "ASUS"
                             << "A";
        // The two letters alone are too weak a sign and give no brand. The next row has the same
        // letters with a word after them, and there the brand is recognised.
        QTest::newRow("lg alone") << "LG"
                                  << ""
                                  << "";
        QTest::newRow("lg velvet") << "LG Velvet"
                                   << "LG"
                                   << "L";
        // The mark is not the first letter of the brand here, so marks have to come from the table
        // rather than be cut from the name.
        QTest::newRow("honor") << "Honor 90"
                               << "Honor"
                               << "N";
        QTest::newRow("fairphone") << "Fairphone 4"
                                   << ""
                                   << "";
        QTest::newRow("pixelbook") << "Pixelbook"
                                   << "Google"
                                   << "G";
        // The name contains words of two brands, and a single answer has to come out: that of the
        // word which stands first here.
        QTest::newRow("earlier wins") << "Redmi POCO"
                                      << "Xiaomi"
                                      << "Mi";
        // The mark is the character U+25CB, a circle, and not a letter, so a mark cannot be
        // assumed to be alphabetic.
        QTest::newRow("nothing") << "Nothing Phone"
                                 << "Nothing" << QString(QChar(0x25CB));
        QTest::newRow("upper case") << "SAMSUNG TAB"
                                    << "Samsung"
                                    << "S";
    }
    void brands() {
        QFETCH(QString, name);
        QFETCH(QString, brand);
        QFETCH(QString, mark);
        // The size is pinned, so adding or removing a brand fails here until the number is changed
        // with it.
        QCOMPARE(ui::brandTable().size(), std::size_t(21));
        auto b = brandForName(name);
        // No match gives an empty result, turned into an empty string so that the same comparison
        // serves the rows without a brand.
        QCOMPARE(b ? b->name : QString(), brand);
        QCOMPARE(b ? b->mark : QString(), mark);
        // The brand goes in front of the fixed part with a dot between. Without a brand the fixed
        // part stands alone, with no separator left over at its start.
        QCOMPARE(brandSubtitle(peer("x", name.toStdString())),
                 brand.isEmpty() ? QStringLiteral("Wi-Fi · Bonjour") : brand + " · Wi-Fi · Bonjour");
    }

    void hexColours_data() {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QColor>("colour");
        // The fallback for input that is not six hexadecimal digits. The function is expected to
        // return this colour rather than an invalid one, so callers need no check.
        const QColor grey(142, 142, 147);
        QTest::newRow("plain") << "142C8C" << QColor(0x14, 0x2C, 0x8C);
        QTest::newRow("hash") << "#142C8C" << QColor(0x14, 0x2C, 0x8C);
        QTest::newRow("lower") << "ff6900" << QColor(0xFF, 0x69, 0x00);
        QTest::newRow("honor") << "00A9B0" << QColor(0x00, 0xA9, 0xB0);
        QTest::newRow("five") << "12345" << grey;
        QTest::newRow("seven") << "1234567" << grey;
        QTest::newRow("not hex") << "12G456" << grey;
        // Six characters long, and a plain number parser would accept the sign. The row makes sure
        // that the characters are digits and not merely that the text converts.
        QTest::newRow("sign") << "+12345" << grey;
        QTest::newRow("empty") << "" << grey;
    }
    void hexColours() {
        QFETCH(QString, hex);
        QFETCH(QColor, colour);
        QCOMPARE(colorFromHex(hex), colour);
    }

    void peerIcons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("os");
        QTest::addColumn<int>("kind");
        // The system decides before the name: a name that would get a badge is still a computer
        // when the system says so. The enum travels as an int because the columns are declared
        // with a plain int.
        QTest::newRow("mac os wins") << "Galaxy"
                                     << "mac" << int(PeerIconKind::computer);
        // With no system given, the name decides. The next row does the same for a name ending in
        // .local.
        QTest::newRow("name with mac") << "Anna's MacBook"
                                       << "" << int(PeerIconKind::computer);
        QTest::newRow(".local") << "studio.local"
                                << "" << int(PeerIconKind::computer);
        // For this system the name is not searched for signs of a computer, so a phone carrying
        // such a name remains a phone. The two rows after it show that a known brand gives the
        // badge and an unknown maker the plain phone.
        QTest::newRow("android skips names") << "MacBook"
                                             << "android" << int(PeerIconKind::phone);
        QTest::newRow("badge") << "Galaxy S23"
                               << "android" << int(PeerIconKind::badge);
        QTest::newRow("unknown maker") << "Fairphone 4"
                                       << "android" << int(PeerIconKind::phone);
    }
    void peerIcons() {
        QFETCH(QString, name);
        QFETCH(QString, os);
        QFETCH(int, kind);
        QCOMPARE(int(peerIconKind(peer("x", name.toStdString(), os.toStdString()))), kind);
    }

    void hints() {
        // The hint depends on the number of devices, on whether one is selected and on the sending
        // switch. The steps below go through these one at a time, so their order is part of the
        // check.
        QCOMPARE(window->dropHint(),
                 QStringLiteral("Устройств рядом нет — сначала запустите Lobbit на второй стороне"));
        setPeers({peer("b", "Анна")});
        QCOMPARE(window->dropHint(),
                 QStringLiteral("Устройство одно — отправится ему; клик по устройству, чтобы выбрать"));
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        QCOMPARE(window->dropHint(), QStringLiteral("Кликните устройство, чтобы выбрать, куда отправлять"));
        QTest::mouseClick(rows()[0], Qt::LeftButton);
        QCOMPARE(window->dropHint(), QStringLiteral("Отправится выбранному устройству"));
        setPeers({peer("c", "Борис")});  // the selected one left: still selected by id
        QCOMPARE(window->dropHint(), QStringLiteral("Отправится выбранному устройству"));
        QCOMPARE(
            window->modeHint(),
            QStringLiteral("Полный режим: принимаем и отправляем. Значок на панели — без перечёркивания."));
        // With both switches off the mode hint joins the two parts with a semicolon, the receiving
        // part first.
        state->setReceive(false);
        state->setSend(false);
        QCOMPARE(
            window->modeHint(),
            QStringLiteral(
                "приём выключен: этот компьютер не виден другим устройствам, идущий приём оборван; "
                "отправка выключена: дроп, «Открыть с помощью», файловый менеджер и Enter игнорируются"));
        // The sending switch comes before the selection: a device is still selected at this point,
        // yet the hint speaks of the switch, since nothing could be sent anyway.
        QCOMPARE(window->dropHint(),
                 QStringLiteral("Отправка выключена — включите переключатель «Отправка» выше"));
    }

    void dropsFollowTheTargetRule() {
        const QUrl f = file("a.txt");
        // Sending off: refused with its status.
        setPeers({peer("b", "Анна")});
        // The refusal is checked on a row and on the drop box, because both accept drags and both
        // have to ask the switch.
        state->setSend(false);
        QVERIFY(!dragAndDrop(rows()[0], files({f})));
        QCOMPARE(state->status(), QStringLiteral("Отправка выключена — включите переключатель «Отправка»"));
        QVERIFY(!dragAndDrop(dropBox(), files({f})));
        state->setSend(true);

        // Only a web link or a text: no drag at all.
        auto web = files({QUrl("https://example.com")});
        // The data holds a URL and a text but no local file. Looking merely for the presence of
        // URLs would let this drag in.
        web->setText("hello");
        QVERIFY(!dragAndDrop(rows()[0], web));

        // One device, none selected: the drop box goes to it.
        QVERIFY(dragAndDrop(dropBox(), files({f})));
        // Waits because a drop's row does not have to be there when the drop returns. Links behave
        // differently, as selectionAndTheFieldFollowTheRules shows by reading their row at once.
        QVERIFY(waitFor([&] { return labels().size() == 1; }));
        QCOMPARE(labels()[0], std::string("→ Анна: файлы"));
        // No such device is on the network: its failure, with its own status, comes first.
        QVERIFY(waitFor([&] { return state->transfers()[0].error.has_value(); }));

        // Two devices, none selected: refused with its status, nothing held.
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        // The drop itself is accepted here and the refusal shows in the status alone. With sending
        // switched off, in contrast, the drag is turned away.
        QVERIFY(dragAndDrop(dropBox(), files({f})));
        QVERIFY(waitFor([&] {
            return state->status() ==
                   QStringLiteral("Выберите устройство (клик в списке) и бросьте файлы снова");
        }));
        // The one transfer is the failed send from before, so this drop made no row. The empty
        // pending list then shows that the files do not wait for a later click either, as files
        // handed in through handleExternal would.
        QCOMPARE(state->transfers().size(), std::size_t(1));
        QVERIFY(state->pendingUrls().isEmpty());

        // A folder dropped on a row goes as the folder itself.
        test::writeFile(*tmp / "folder" / "inside.txt", "y");
        // Nothing is selected, yet the drop is sent: the row it falls on names the device.
        QVERIFY(dragAndDrop(
            rows()[1], files({QUrl::fromLocalFile(QString::fromStdString((*tmp / "folder").string()))})));
        QVERIFY(waitFor([&] { return labels().size() == 2; }));
        QCOMPARE(labels()[0], std::string("→ Борис: файлы"));
        // The failure sets a status of its own. Without this wait it could arrive late and
        // overwrite the status checked next.
        QVERIFY(waitFor([&] { return state->transfers()[0].error.has_value(); }));

        // With nobody around the drop box still accepts the files and answers with a status, in
        // the same way as with several devices and none selected.
        setPeers({});
        QVERIFY(dragAndDrop(dropBox(), files({f})));
        QVERIFY(waitFor([&] {
            return state->status() ==
                   QStringLiteral("Нет устройств рядом — бросьте файлы прямо на устройство");
        }));
    }

    // A file manager that is told a move was done may delete the originals. The drop must
    // therefore be reported as a copy, or refused when a copy is not offered.
    void dropsAreCopies() {
        if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
            // The offscreen platform ends every drag at once; the minimal one carries it through.
            QVERIFY(runElsewhere(QStringLiteral("minimal:enable_fonts"), QTest::currentTestFunction()));
            return;
        }
        setPeers({peer("b", "Анна")});
        const QUrl f = file("a.txt");
        // Both kinds of target are tried with a move alone, which has to be refused, and with copy
        // and move together, which has to end as a copy although realDrag prefers the move.
        struct {
            QWidget* target;
            Qt::DropActions offered;
            Qt::DropAction done;
        } cases[] = {
            {dropBox(), Qt::MoveAction, Qt::IgnoreAction},
            {dropBox(), Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
            {rows()[0], Qt::MoveAction, Qt::IgnoreAction},
            {rows()[0], Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
        };
        // The number of sends expected so far: it stays at 0 after the first case, is 1 after the
        // second and the third, and 2 after the fourth.
        std::size_t sends = 0;
        for (const auto& c : cases) {
            auto* mime = new QMimeData;
            mime->setUrls({f});
            QCOMPARE(realDrag(c.target, mime, c.offered), c.done);
            if (c.done == Qt::CopyAction) ++sends;
            QVERIFY(waitFor([&] { return labels().size() == sends; }));
            // When no send is expected, the wait above succeeds at once. This pause gives an
            // unwanted send time to show up before the count is compared again.
            QTest::qWait(50);
            QCOMPARE(labels().size(), sends);
        }
    }

    void dragHighlightMovesBetweenRows() {
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        auto r = rows();
        auto mime = files({file("a")});
        // Only an enter is sent, with no leave and no drop, so the highlight stays on and the
        // colour can be read at leisure.
        QDragEnterEvent enterA(r[0]->rect().center(), Qt::CopyAction, mime.get(), Qt::LeftButton,
                               Qt::NoModifier);
        QApplication::sendEvent(r[0], &enterA);
        // Both colours are read in the same state, so they can serve as the reference for lit and
        // unlit after the drag has moved on.
        const QColor lit = shade(r[0]), plain = shade(r[1]);
        QVERIFY(lit != plain);
        QDragEnterEvent enterB(r[1]->rect().center(), Qt::CopyAction, mime.get(), Qt::LeftButton,
                               Qt::NoModifier);
        QApplication::sendEvent(r[1], &enterB);
        // Qt routes a leave to the latest target itself, so a late leave of A is only what A
        // reports; the rule is the window's.
        Q_EMIT r[0]->hovered("b", false);
        // A window that cleared its highlight on any leave would now have darkened the second row,
        // because the leave of the first came after the enter of the second. Just a leave from the
        // row that is lit may clear it.
        QCOMPARE(shade(r[1]), lit);
        QCOMPARE(shade(r[0]), plain);
    }

    // A device and an impostor that claims its id: two rows, each chosen on its own.
    void twoDevicesOfOneIdAreTwoRows() {
        // The ids are equal on purpose, while the shown name and the endpoint's name differ.
        // Anything that keyed rows or the selection by the id alone would merge the two or mark
        // both.
        PeerInfo real = peer("bbbbbb", "Анна"), impostor = peer("bbbbbb", "Агент");
        real.endpoint.name = "bbbbbb|Анна|mac";
        impostor.endpoint.name = "bbbbbb|Агент|mac";
        setPeers({impostor, real});
        auto r = rows();
        QCOMPARE(r.size(), 2);
        QTest::mouseClick(r[1], Qt::LeftButton);
        // The row is looked up anew on each try, so the check holds even if the window rebuilds or
        // reorders its rows after the click.
        QVERIFY(QTest::qWaitFor([&] { return chosen(rows()[1]); }));
        QVERIFY2(!chosen(rows()[0]), "the other claimant of the id is not chosen with it");
    }

    void selectionAndTheFieldFollowTheRules() {
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        auto r = rows();
        const QColor plain = shade(r[0]);
        QTest::mouseClick(r[0], Qt::LeftButton);
        QVERIFY(chosen(rows()[0]));
        QVERIFY(shade(r[0]) != plain);
        QCOMPARE(shade(r[1]), plain);
        // A second click on the same row takes the choice back, and the row returns to its first
        // colour. Further down, a click on another row moves the choice, so no two rows are chosen
        // together.
        QTest::mouseClick(r[0], Qt::LeftButton);
        QVERIFY(!chosen(rows()[0]));
        QCOMPARE(shade(r[0]), plain);
        QTest::mouseClick(r[0], Qt::LeftButton);
        QTest::mouseClick(r[1], Qt::LeftButton);
        QVERIFY(!chosen(rows()[0]));
        QVERIFY(chosen(rows()[1]));
        // A key goes to a row through its focus, so the focus is set explicitly. The row was
        // chosen by the mouse just before, and the key undoes that.
        r[1]->setFocus();
        QTest::keyClick(r[1], Qt::Key_Space);  // the keyboard toggles too
        QVERIFY(!chosen(rows()[1]));

        // Two devices, none selected: Enter refuses and keeps the field.
        QTest::keyClicks(field(), "x");
        QTest::keyClick(field(), Qt::Key_Return);
        // The refusal keeps the typed text, so the user can pick a device and press Enter again
        // without typing it anew.
        QCOMPARE(state->status(), QStringLiteral("Устройств несколько — кликните устройство, затем Enter"));
        QCOMPARE(field()->text(), QStringLiteral("x"));

        // Blanks disable the buttons; a line break does not.
        struct {
            QString text;
            bool enabled;
        } cases[] = {{"   ", false}, {"\t ", false}, {"\n", true}, {" a ", true}};
        // The rule for the buttons is narrower than trimming: spaces and tabs count as blank, a
        // line break does not. Text with blanks around it enables the button as well.
        for (const auto& c : cases) {
            field()->setText(c.text);
            QCOMPARE(sendButton(rows()[0])->isEnabled(), c.enabled);
        }
        // The button sends the text as it stands and keeps it; Enter trims it and empties the field.
        field()->setText(" a ");
        // The button needs no selection, since it belongs to a row. Its transfer is read without
        // waiting: a link's row is there when the click returns.
        QTest::mouseClick(sendButton(rows()[0]), Qt::LeftButton);
        QCOMPARE(field()->text(), QStringLiteral(" a "));
        QCOMPARE(labels()[0], std::string("→ Анна: ссылку"));
        QTest::mouseClick(rows()[1], Qt::LeftButton);
        QTest::keyClick(field(), Qt::Key_Return);
        QCOMPARE(field()->text(), QString());
        QCOMPARE(labels()[0], std::string("→ Борис: ссылку"));

        // A lone line break leaves the buttons enabled, but Enter trims it away and finds nothing
        // to send. The status is cleared first, so that any message set by the call would be
        // noticed; silence and an unchanged list are what is expected.
        field()->setText("\n");
        const auto before = state->transfers().size();
        state->setStatus("");
        window->sendLinkFromField();
        QCOMPARE(state->transfers().size(), before);
        QVERIFY(state->status().isEmpty());

        setPeers({});
        field()->setText("y");
        QTest::keyClick(field(), Qt::Key_Return);
        QCOMPARE(state->status(),
                 QStringLiteral("Нет устройств рядом — сначала запусти Lobbit на второй стороне"));
    }

    void pendingFilesGoWithOneClick() {
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        const QList<QUrl> four{file("one"), file("two"), file("three"), file("four")};
        // With two devices and none selected the files have no target, so the state keeps them and
        // the drop box shows them as ready.
        state->handleExternal(four);
        frames();
        // Three names are listed and the fourth is replaced by an ellipsis.
        // threePendingNamesHaveNoEllipsis covers the limit itself.
        QCOMPARE(dropBoxLine(dropBox(), 0), QStringLiteral("Готово к отправке: one, two, three …"));
        QCOMPARE(dropBoxLine(dropBox(), 1),
                 QStringLiteral("Кликните устройство в списке ниже — файлы улетят ему"));
        // While files wait, a click on a device means send and not select. The pending list is
        // emptied at once, so a second click cannot send the same files again.
        QTest::mouseClick(rows()[1], Qt::LeftButton);
        QVERIFY(state->pendingUrls().isEmpty());
        QVERIFY2(!chosen(rows()[1]), "sending does not select");
        QVERIFY(waitFor([&] { return labels().size() == 1; }));
        QCOMPARE(labels()[0], std::string("→ Борис: файлы"));
        // Four files of one byte each make a total of 4. The total is not there from the start, as
        // the files are measured after the row has appeared, hence the wait.
        QVERIFY(waitFor([&] { return state->transfers()[0].total == 4; }));
        frames();
        QCOMPARE(dropBoxLine(dropBox(), 0), QStringLiteral("Перетащите сюда файлы или целые каталоги"));
    }

    // The row of a dropped folder is there while the folder is still walked, and "Отменить" works.
    void aSendShowsItsRowWhileItsFolderIsWalked() {
        setPeers({peer("b", "Анна")});
        QThreadPool* pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        // With a single thread, taken by the task below, whatever the send gives to the shared
        // pool stays queued. This holds the walk back for as long as the test wants, without
        // relying on timing.
        pool->setMaxThreadCount(1);
        QSemaphore walk;
        pool->start([&] { walk.acquire(); });  // the walk waits behind this
        QVERIFY(dragAndDrop(rows()[0], files({file("a")})));
        QVERIFY(waitFor([&] { return transferRows().size() == 1; }));
        TransferRow* row = transferRows()[0];
        QCOMPARE(row->findChild<ElidedLabel*>()->shownLines(), QStringList{QStringLiteral("→ Анна: файлы")});
        QVERIFY(cancelButton(row)->isVisible());
        // The cancellation happens before the walk has begun. The row must show it at once,
        // without waiting for the work in the pool.
        QTest::mouseClick(cancelButton(row), Qt::LeftButton);
        QCOMPARE(outcomeText(transferRows()[0]), QStringLiteral("Отменено"));
        // The blocking task has to be let go before waitForDone, which would otherwise wait
        // forever. The old number of threads is put back because the pool is shared by the whole
        // process.
        walk.release();
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
        // The status comes once the held send has had its turn and found itself cancelled. The row
        // is read again afterwards, to see that this late end did not replace its outcome.
        QVERIFY(waitFor([&] { return state->status() == QStringLiteral("Отправка отменена"); }));
        QCOMPARE(outcomeText(transferRows()[0]), QStringLiteral("Отменено"));
    }

    // A row keeps its transfer: its "Отменить" cancels that one, however the list moves.
    void cancelStaysWithItsTransfer() {
        // Rows are looked up by label on each use, since their positions change as transfers
        // arrive. The lambda returns null for an unknown label.
        auto rowOf = [&](const QString& label) -> TransferRow* {
            for (auto* r : transferRows())
                if (r->accessibleName() == label) return r;
            return nullptr;
        };
        // The text a running row shows: counts(20) gives 20 and 100 bytes with a slash between.
        // Seeing it on a row also proves that the row has not been cancelled.
        auto counts = [](std::int64_t sent) { return byteCount(sent) + " / " + byteCount(100); };
        // Each arrives on top of a list already drawn.
        state->handle(event::Transfer{running("T1", "первая", 10, 100)});
        // The size check is also what makes the window draw before the next transfer arrives.
        // Without it the three rows could be built in one go, and nothing would have to move.
        QCOMPARE(transferRows().size(), 1);
        state->handle(event::Transfer{running("T2", "вторая", 20, 100)});
        QCOMPARE(transferRows().size(), 2);
        state->handle(event::Transfer{running("T3", "третья", 30, 100)});
        QCOMPARE(transferRows().size(), 3);

        QTest::mouseClick(cancelButton(rowOf("третья")), Qt::LeftButton);
        QCOMPARE(outcomeText(rowOf("третья")), QStringLiteral("Отменено"));
        QCOMPARE(outcomeText(rowOf("вторая")), counts(20));
        QCOMPARE(outcomeText(rowOf("первая")), counts(10));
        // One more on top, one gone below: each row still cancels its own.
        state->handle(event::Transfer{running("T4", "четвёртая", 40, 100)});
        // The list is newest first, so its last entry is T1. The copy keeps its id, so handing it
        // back with done set ends that transfer and adds no row.
        TransferInfo first = state->transfers().back();
        first.done = true;
        state->handle(event::Transfer{first});
        QTest::mouseClick(cancelButton(rowOf("вторая")), Qt::LeftButton);
        QCOMPARE(outcomeText(rowOf("вторая")), QStringLiteral("Отменено"));
        QCOMPARE(outcomeText(rowOf("четвёртая")), counts(40));
        QCOMPARE(outcomeText(rowOf("первая")), QStringLiteral("Готово"));
        // The rows show what the user sees; this asks the state itself. The two clicked transfers
        // are cancelled, while the one that finished and the newest are not.
        QVERIFY(!state->isCancelled("T1") && state->isCancelled("T2") && state->isCancelled("T3") &&
                !state->isCancelled("T4"));
    }

    // A failure's text is shown as it is, in the row and in its tooltip, never as markup.
    void errorTextsStayPlain() {
        const QString why = QStringLiteral("<b>x</b> <i>y</i>");
        TransferInfo t = running("T", "строка", 0, 10);
        t.error = why.toStdString();
        state->handle(event::Transfer{t});
        QLabel* outcome = nullptr;
        // The label must hold the raw text, markup characters included. Had they been escaped for
        // a rich text label, the text would differ and no label would be found.
        for (auto* l : transferRows()[0]->findChildren<QLabel*>())
            if (l->isVisible() && l->text() == why) outcome = l;
        QVERIFY(outcome);
        // What a reader and the eye get: the text itself, markup characters included.
        QCOMPARE(QAccessible::queryAccessibleInterface(outcome)->text(QAccessible::Name), why);
        const QString tip = outcome->toolTip();
        QTextDocument shown;
        // Qt decides in the same manner whether a tooltip is rich text. An escaped tip passes, as
        // it reads back as the original, and so does a plain one that Qt does not take for markup;
        // a raw tip taken for markup would lose its tags and fail.
        if (Qt::mightBeRichText(tip))
            shown.setHtml(tip);
        else
            shown.setPlainText(tip);
        QCOMPARE(shown.toPlainText(), why);
    }

    // The window follows every change of the state at its next frame, the status line alone too.
    void eachChangeIsDrawn() {
        setPeers({peer("b", "Анна")});
        state->setStatus(QStringLiteral("первый"));
        QTRY_VERIFY(status() && status()->isVisible());
        // The pointer is kept over the next change, so the new status must reach the label that is
        // already shown. Here status() would not do, because it searches for a label that already
        // matches.
        ElidedLabel* line = status();
        state->setStatus(QStringLiteral("второй"));
        QTRY_COMPARE(line->text(), QStringLiteral("второй"));
        state->setPendingUrls({file("a.txt")});
        QTRY_COMPARE(dropBoxLine(dropBox(), 0), QStringLiteral("Готово к отправке: a.txt"));
    }

    // Space, Return and Enter on a focused device row choose it, as a click does; a drop goes
    // to the device it falls on, whichever is chosen.
    void devicesByKeyAndDrop() {
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        auto r = rows();
        for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            r[0]->setFocus();
            QTest::keyClick(r[0], key);
            // The message names the failing key by its code in hexadecimal, as the loop gives no
            // other hint of which key it was.
            QVERIFY2(chosen(rows()[0]), qPrintable(QString::number(key, 16)));
            // The choice is also put into the accessible name, after a comma. For this reason
            // other tests cut the name at the first comma before comparing it.
            QVERIFY(r[0]->accessibleName().endsWith(QStringLiteral(", выбрано")));
            QTest::keyClick(r[0], key);
            QVERIFY(!chosen(rows()[0]));
        }
        QTest::mouseClick(r[0], Qt::LeftButton);
        QVERIFY(chosen(rows()[0]));
        // The first device is chosen and the second receives the files, so the place of the drop
        // outweighs the choice. The drop box, next, has no device of its own and follows the
        // choice.
        QVERIFY(dragAndDrop(r[1], files({file("a.txt")})));
        QVERIFY(waitFor([&] { return labels().size() == 1; }));
        QCOMPARE(labels()[0], std::string("→ Борис: файлы"));
        QVERIFY(dragAndDrop(dropBox(), files({file("a.txt")})));
        QVERIFY(waitFor([&] { return labels().size() == 2; }));
        QCOMPARE(labels()[0], std::string("→ Анна: файлы"));
    }

    // Tab goes through the devices in the list's order, a device that came later included.
    void tabFollowsTheListOrder() {
        // The middle device is added after the other two have rows. A new widget goes to the end
        // of Qt's tab chain, so without an explicit order the focus would reach it last.
        setPeers({peer("b", "Анна"), peer("d", "Вера")});
        setPeers({peer("b", "Анна"), peer("c", "Борис"), peer("d", "Вера")});
        settle();
        rows().value(0)->setFocus();
        QStringList order;
        for (int i = 0; i < 3; ++i) {
            order << QApplication::focusWidget()->accessibleName().section(QStringLiteral(", "), 0, 0);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, (QStringList{"Анна", "Борис", "Вера"}));
        // After the third Tab the focus has left the devices for the text field, so no button
        // inside a row takes a stop in between.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field()));
    }

    // An office network: wherever the device list is scrolled to, it shows the devices of that
    // place, one after another, and each can be chosen; a screen reader meets the rows around
    // what is shown rather than a thousand at once.
    void aCrowdScrollsThroughEveryDevice() {
        std::vector<PeerInfo> crowd;
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            // Zero padding makes the order of the names equal to the order of the numbers. In
            // UTF-8 the ten letters take 20 bytes, and with the space, four digits and the final
            // zero that makes 26, within the 32 of the buffer.
            std::snprintf(name, sizeof name, "Устройство %04d", i);
            crowd.push_back(peer("d" + std::to_string(i), name));
        }
        setPeers(crowd);
        settle();
        QWidget* list = rows().value(0)->parentWidget();
        // A row's parent is the list widget, whose parent is the scroll area's viewport, whose
        // parent is the scroll area. A further container between them would make the cast fail and
        // the test stop here.
        auto* scroll = qobject_cast<QScrollArea*>(list->parentWidget()->parentWidget());
        QVERIFY(scroll);
        // The numbers of the devices whose rows the list's viewport shows, top to bottom.
        auto inView = [&] {
            std::vector<int> seen;
            // Both rectangles are taken in window coordinates so that they can be compared. A row
            // that is cut by the edge of the viewport still counts as shown.
            const QRect view(scroll->viewport()->mapTo(window.get(), QPoint()), scroll->viewport()->size());
            for (auto* r : rows()) {
                if (!view.intersects(QRect(r->mapTo(window.get(), QPoint()), r->size()))) continue;
                // The word and its space are 11 characters, so mid(11) leaves the number: 0042
                // becomes 42. The part after the comma is cut off first, as a chosen row adds
                // words there.
                seen.push_back(r->accessibleName().section(QStringLiteral(", "), 0, 0).mid(11).toInt());
            }
            return seen;
        };
        QScrollBar* bar = scroll->verticalScrollBar();
        // The jumps go down to the middle, back up to a third and then to the end, so rows have to
        // be right after scrolling in either direction.
        for (int value : {0, bar->maximum() / 2, bar->maximum() / 3, bar->maximum()}) {
            bar->setValue(value);
            settle();
            const auto seen = inView();
            QVERIFY2(seen.size() >= 2, qPrintable(QString::number(value)));
            // Neighbours must differ by exactly one. This finds a gap, a repeated device and a
            // wrong order in one comparison.
            for (std::size_t i = 1; i < seen.size(); ++i) QCOMPARE(seen[i], seen[i - 1] + 1);
            if (value == 0) QCOMPARE(seen.front(), 0);
            if (value == bar->maximum()) QCOMPARE(seen.back(), 999);
            // A thousand devices may not mean a thousand rows: the children seen by a screen
            // reader stay below a hundred wherever the list stands.
            QVERIFY(QAccessible::queryAccessibleInterface(list)->childCount() < 100);
        }
        // Tab walks the devices one after another, the list following the focus.
        bar->setValue(0);
        settle();
        rows().value(0)->setFocus();
        for (int i = 1; i <= 16; ++i) {  // past the rows made before the list moved
            // The focused widget is asked for anew on each turn, since the key has just moved it.
            // The frames that follow give the list time to scroll and to make rows further down.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            frames();
            auto* focused = qobject_cast<DeviceRow*>(QApplication::focusWidget());
            QVERIFY2(focused, qPrintable(QString::number(i)));
            QCOMPARE(focused->accessibleName().section(QStringLiteral(", "), 0, 0).mid(11).toInt(), i);
            QCOMPARE(inView().back() >= i && inView().front() <= i, true);
        }
        // Scrolled away from the focused device, the list stays where it was put; the focus
        // moves to a device shown.
        bar->setValue(bar->maximum());
        settle();
        QCOMPARE(bar->value(), bar->maximum());
        // The row that had the focus is far out of view by now. The focus must still be on a
        // device row, or the keyboard user would lose the place in the list.
        auto* focused = qobject_cast<DeviceRow*>(QApplication::focusWidget());
        QVERIFY(focused);
        const int number = focused->accessibleName().section(QStringLiteral(", "), 0, 0).mid(11).toInt();
        QVERIFY2(number >= inView().front() && number <= inView().back(),
                 qPrintable(QString::number(number)));
        DeviceRow* last = nullptr;
        // The last device is searched for by name, because rows() may also hold rows just outside
        // the view and its indexes are not device numbers.
        for (auto* r : rows())
            if (r->accessibleName().startsWith(QStringLiteral("Устройство 0999"))) last = r;
        QVERIFY(last);
        QTest::mouseClick(last, Qt::LeftButton);
        QVERIFY(chosen(last));
        QCOMPARE(window->dropHint(), QStringLiteral("Отправится выбранному устройству"));
    }

    void newestEightTransfers() {
        for (int i = 0; i < 9; ++i) {
            TransferInfo t;
            t.id = "T" + std::to_string(i);
            t.label = "<img src=x> строка " + std::to_string(i);
            // The newest of the nine has an unknown size, given as 0, while the others are
            // halfway. A bar would have no scale in that case, so the row shows its counts without
            // one.
            t.total = i == 8 ? 0 : 2000;
            t.sent = 1000;
            state->handle(event::Transfer{t});
        }
        auto shown = transferRows();
        // T0, the oldest, has dropped out, and row 0 is T8. As the transfers are newest first too,
        // the indexes of rows and of transfers() agree below.
        QCOMPARE(shown.size(), 8);
        QCOMPARE(shown[0]->accessibleName(), QStringLiteral("<img src=x> строка 8"));
        QCOMPARE(outcomeText(shown[0]), byteCount(1000) + " / " + byteCount(0));
        QVERIFY(!cancelButton(shown[0])->isHidden());
        QVERIFY2(!barShown(shown[0]), "total 0: no bar");
        QVERIFY(barShown(shown[1]));
        auto* label = shown[0]->findChild<ElidedLabel*>();
        QCOMPARE(label->text(), QStringLiteral("<img src=x> строка 8"));

        TransferInfo t = state->transfers()[1];
        // Five hundred letters without a break cannot wrap at a space. The row has to cut the text
        // with an ellipsis, and the width check further down shows that the window was not pushed
        // wider.
        t.error = std::string(500, 'e');
        state->handle(event::Transfer{t});
        t = state->transfers()[2];
        t.done = true;
        state->handle(event::Transfer{t});
        shown = transferRows();
        QVERIFY(outcomeText(shown[1]).endsWith(QChar(0x2026)));
        QCOMPARE(outcomeText(shown[2]), QStringLiteral("Готово"));
        QVERIFY(!barShown(shown[2]));
        QVERIFY(window->width() <= 400);
        // The fourth row is still running and can be cancelled while its neighbours have failed or
        // finished.
        QTest::mouseClick(cancelButton(shown[3]), Qt::LeftButton);
        QCOMPARE(outcomeText(transferRows()[3]), QStringLiteral("Отменено"));
    }

    void longNamesAreElidedAndStayPlain() {
        // A name this long would stretch the row if its label asked for its full width. It must
        // fit on one line with an ellipsis, and the status below must not widen the window either.
        setPeers({peer("b", std::string(300, 'W') + "<b>bold</b>")});
        auto* name = rows()[0]->findChild<ElidedLabel*>();
        QVERIFY(name->shownLines().size() == 1);
        QVERIFY(name->shownLines()[0].endsWith(QChar(0x2026)));
        state->setStatus(QString(2000, 'z') + "\n<a href=x>y</a>");
        frames();
        QVERIFY(window->width() <= 400);
    }

    void enterWithOneDeviceOrSendingOff() {
        setPeers({peer("b", "Анна")});
        field()->setText("  https://example.com  ");
        state->setSend(false);
        // With sending off, Enter refuses before it touches the field, so the text is kept with
        // its blanks. The same text is sent once the switch is on again.
        QTest::keyClick(field(), Qt::Key_Return);
        QCOMPARE(state->status(), QStringLiteral("Отправка выключена — включите переключатель «Отправка»"));
        QCOMPARE(field()->text(), QStringLiteral("  https://example.com  "));
        QVERIFY(!sendButton(rows()[0])->isEnabled());
        state->setSend(true);
        // One device needs no selection: Enter goes to it directly, as a drop on the box does.
        QTest::keyClick(field(), Qt::Key_Return);
        QCOMPARE(field()->text(), QString());
        QCOMPARE(labels(), std::vector<std::string>{"→ Анна: ссылку"});
    }

    void threePendingNamesHaveNoEllipsis() {
        setPeers({peer("b", "Анна"), peer("c", "Борис")});
        test::writeFile(*tmp / "Фото" / "x.jpg", "x");
        // The path of the folder ends in a slash, so what follows the last slash is empty. The
        // name shown must still be that of the folder.
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString((*tmp / "Фото").string()) + "/");
        state->handleExternal({file("one"), file("two"), folder});
        frames();
        QCOMPARE(dropBoxLine(dropBox(), 0), QStringLiteral("Готово к отправке: one, two, Фото"));
    }

    void commonTextsAreWholeAtThePreferredWidth() {
        // The first run checks the normal width and then starts itself again with a font of 10
        // points, which main reads from the environment. That run takes the other branch, so the
        // nesting ends there; the checks below hold in both.
        if (QApplication::font().pointSize() == 9) {  // the offscreen platform's own size
            QCOMPARE(window->width(), 360);
            // A desktop's larger font widens the window, up to its widest, instead of cutting.
            QVERIFY(runElsewhere(QStringLiteral("offscreen"), QTest::currentTestFunction(),
                                 {QStringLiteral("UI_TEST_FONT_POINTS=10")}));
        } else {
            QVERIFY(window->width() > 360 && window->width() <= 400);
        }
        setPeers(
            {peer("b", "Galaxy S23"), peer("c", std::string(3, 'W') + " Galaxy S23 Ultra Phantom Black")});
        // The choice goes to the first row, to the second and back. The second row has thus shown
        // its capsule and hidden it again, and must lay out as if it had not been there.
        QTest::mouseClick(rows()[0], Qt::LeftButton);
        QTest::mouseClick(rows()[1], Qt::LeftButton);
        QTest::mouseClick(rows()[0], Qt::LeftButton);
        // These sizes give counts of 734,0 МБ and 2,1 ГБ, a long text that competes with the label
        // for the width of the row.
        state->handle(event::Transfer{running("T", "→ Galaxy S23: файлы", 734003200, 2147483648)});
        settle();

        // The device row: name, subtitle, capsule and button side by side, none cut, none on another.
        DeviceRow* row = rows()[0];
        auto labels = row->findChildren<ElidedLabel*>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->shownLines(), QStringList{"Galaxy S23"});
        QCOMPARE(labels[1]->shownLines(), QStringList{QStringLiteral("Samsung · Wi-Fi · Bonjour")});
        QLabel* capsule = nullptr;
        for (auto* l : row->findChildren<QLabel*>())
            if (l->text() == QStringLiteral("выбрано")) capsule = l;
        QVERIFY(capsule && capsule->isVisible());
        QCOMPARE(capsule->contentsMargins(), QMargins(8, 3, 8, 3));
        // Being exactly its preferred size means that the layout neither squeezed the capsule nor
        // let it fill spare room.
        QCOMPARE(capsule->size(), capsule->sizeHint());  // not stretched
        QWidget* button = sendButton(row);
        const QList<QWidget*> parts{labels[0], labels[1], capsule, button};
        // Geometries are relative to the parent, so these comparisons hold as long as all four
        // parts are direct children of the row. Each pair is tested in both orders, which does no
        // harm.
        for (auto* a : parts) {
            QVERIFY(row->rect().contains(a->geometry()));
            for (auto* b : parts)
                if (a != b) QVERIFY2(!a->geometry().intersects(b->geometry()), "nothing overlaps");
        }
        QVERIFY(labels[1]->geometry().right() < button->geometry().left());
        // Only a longer name gives way; its subtitle stays whole.
        QVERIFY(rows()[1]->findChildren<ElidedLabel*>()[0]->shownLines()[0].endsWith(QChar(0x2026)));
        // The brand is found although the name does not begin with it, so the subtitle is the same
        // as in the first row.
        QCOMPARE(rows()[1]->findChildren<ElidedLabel*>()[1]->shownLines(),
                 QStringList{QStringLiteral("Samsung · Wi-Fi · Bonjour")});

        // The transfer row: the label whole beside its counts and "Отменить", 8 apart.
        TransferRow* t = transferRows()[0];
        QCOMPARE(t->findChild<ElidedLabel*>()->shownLines(),
                 QStringList{QStringLiteral("→ Galaxy S23: файлы")});
        QLabel* counts = nullptr;
        for (auto* l : t->findChildren<QLabel*>())
            if (l->text() == outcomeText(t)) counts = l;
        QVERIFY(counts && counts->isVisible());
        QVERIFY(counts->width() >= counts->sizeHint().width());
        auto* cancel = cancelButton(t);
        QCOMPARE(cancel->text(), QStringLiteral("Отменить"));
        // QRect::right() is the last pixel inside, not the edge, hence the extra 1. Counts that
        // start at 100 and are 50 wide end at 149; a button starting at 158 gives 158 - 149 - 1 =
        // 8.
        QCOMPARE(cancel->geometry().left() - counts->geometry().right() - 1, 8);
        // The button is as wide as its text, with no padding, so the gap of 8 is measured between
        // the letters. The line below keeps 16 free at the window's right edge.
        QCOMPARE(cancel->width(), QFontMetrics(cancel->font()).horizontalAdvance(cancel->text()));
        QVERIFY(cancel->mapTo(window.get(), QPoint(cancel->width(), 0)).x() <= window->width() - 16);

        // Both switches off: the whole hint, on as many lines as it takes.
        state->setReceive(false);
        state->setSend(false);
        settle();
        ElidedLabel* hint = nullptr;
        for (auto* l : window->findChildren<ElidedLabel*>())
            if (l->text() == window->modeHint()) hint = l;
        QVERIFY(hint);
        // Lines break at spaces, so joining them with a space restores the text. A cut line would
        // end in an ellipsis and fail the comparison.
        QCOMPARE(hint->shownLines().join(' '), window->modeHint());
    }

    void windowFollowsItsContent() {
        // The page's scroll area encloses that of the device list, and findChild meets an ancestor
        // before its descendants, so this is the outer one.
        auto* page = window->findChild<QScrollArea*>();
        // The window's height, or -1 when its page has to scroll.
        auto heightNow = [&] {
            settle();
            // A page that scrolls gives -1, which is smaller than any height. The comparisons for
            // growth below therefore fail as well when the content grows but the window does not.
            return page->verticalScrollBar()->isVisible() ? -1 : window->height();
        };
        const int empty = heightNow();
        QVERIFY(empty >= 520);  // at least the least height, on a screen that has it
        std::vector<PeerInfo> five;
        for (int i = 0; i < 5; ++i)
            five.push_back(peer("p" + std::to_string(i), "Устройство " + std::to_string(i)));
        setPeers(five);
        const int withDevices = heightNow();
        QVERIFY(withDevices > empty);
        for (int i = 0; i < 3; ++i)
            state->handle(event::Transfer{running("T" + std::to_string(i), "строка", 1, 10)});
        const int withTransfers = heightNow();
        QVERIFY(withTransfers > withDevices);
        state->setStatus(QStringLiteral("Отправлено: Анна"));
        const int withStatus = heightNow();
        QVERIFY(withStatus > withTransfers);
        // Growing is not enough: the lower edge of the status line, which was added last, must lie
        // inside the window.
        QVERIFY(status()->mapTo(window.get(), QPoint(0, status()->height())).y() <= window->height());

        // Beyond 220 points the device list scrolls inside the window, not the window itself.
        std::vector<PeerInfo> many = five;
        for (int i = 5; i < 20; ++i)
            many.push_back(peer("p" + std::to_string(i), "Устройство " + std::to_string(i)));
        setPeers(many);
        const int withMany = heightNow();
        QWidget* list = rows()[0];
        while (!qobject_cast<QScrollArea*>(list)) list = list->parentWidget();
        // The loop above climbs from a row to the nearest scroll area, which is the list's and not
        // the page's. With twenty devices it stands at its greatest height.
        QCOMPARE(list->height(), 220);
        QVERIFY(withMany >= withStatus);
        QVERIFY(window->frameGeometry().height() <= window->screen()->availableGeometry().height());

        // And back as they go.
        setPeers(five);
        // The height has to return to exactly the earlier value, so no room is left behind by the
        // fifteen rows that went away.
        QCOMPARE(heightNow(), withStatus);
        for (int i = 0; i < 3; ++i) {
            TransferInfo t = running("T" + std::to_string(i), "строка", 10, 10);
            t.done = true;
            state->handle(event::Transfer{t});
        }
        state->setStatus({});
        setPeers({});
        // Three ended rows wait for their removal: shorter than five devices, never below the least.
        const int shrunk = heightNow();
        QVERIFY(shrunk < withDevices);
        QVERIFY(shrunk >= empty);
    }

    // 200 % on a 1280 × 800 screen: 400 points of height, less than the least height.
    void smallScreenKeepsTheWindowOnIt() {
        // The first run has a taller screen and starts itself again with a small one. In that run
        // the condition is false and the checks below are reached.
        if (window->screen()->availableGeometry().height() >= 520) {
            QTemporaryDir dir;
            QFile config(dir.filePath("screen.json"));
            QVERIFY(config.open(QIODevice::WriteOnly));
            // At a scale factor of 2 these 1280 by 800 pixels are 640 by 400 points. The file is
            // closed before the child starts so that its content is on disk, and the folder lives
            // until the child has ended.
            config.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 800}]})");
            config.close();
            QVERIFY(runElsewhere("offscreen:configfile=" + config.fileName(), QTest::currentTestFunction(),
                                 {"QT_SCALE_FACTOR=2"}));
            return;
        }
        const int available = window->screen()->availableGeometry().height();
        QCOMPARE(available, 400);
        std::vector<PeerInfo> five;
        for (int i = 0; i < 5; ++i)
            five.push_back(peer("p" + std::to_string(i), "Устройство " + std::to_string(i)));
        setPeers(five);
        settle();
        // The usual least height of 520 would not fit here, so the minimum itself has to give way
        // to the screen; otherwise the window could not be made small enough.
        QVERIFY(window->minimumHeight() <= available);
        QVERIFY(window->frameGeometry().height() <= available);
        // With 400 available, the window must be taller than 340. The slack of 60 leaves room for
        // a frame, while a window that shrank to its bare minimum would be noticed.
        QVERIFY(window->height() > available - 60);  // as tall as the screen allows
        auto* page = window->findChild<QScrollArea*>();
        QVERIFY2(page->verticalScrollBar()->isVisible(), "the page scrolls past the screen");
    }

    void revealsReachTheFileManagerTogether() {
        // The environment variable marks the child. Without it, the test starts a bus of its own
        // and runs itself again there, so no file manager of the desktop can answer instead of the
        // fake one.
        if (qEnvironmentVariableIsEmpty("UI_TEST_PRIVATE_BUS")) {
            const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
            if (daemon.isEmpty()) QSKIP("no dbus-daemon");
            QProcess bus;
            // Without forking, the daemon remains the process that QProcess knows and can be
            // killed. It prints its address as its first line, which the child then receives as
            // its session bus.
            bus.start(daemon, {"--session", "--nofork", "--print-address"});
            QVERIFY(bus.waitForReadyRead(10000));
            const QString address = QString::fromUtf8(bus.readLine()).trimmed();
            const bool ok = runElsewhere(QStringLiteral("offscreen"), QTest::currentTestFunction(),
                                         {"DBUS_SESSION_BUS_ADDRESS=" + address, "UI_TEST_PRIVATE_BUS=1"});
            // The bus is ended before the result is checked, because a failing QVERIFY returns
            // from the function at once.
            bus.kill();
            bus.waitForFinished();
            QVERIFY(ok);
            return;
        }
        auto session = QDBusConnection::sessionBus();
        FakeFileManager manager;
        // The object is registered before the name, so whoever sees the service can already call
        // it.
        QVERIFY(session.registerObject("/org/freedesktop/FileManager1", &manager,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(session.registerService("org.freedesktop.FileManager1"));
        // A state of its own instead of the one from init, because this one needs the real desktop
        // services and a known spacing between reveals. Its network is not started; just the
        // handling of events is used.
        AppState::Config c;
        c.startNetwork = false;
        c.prefsFile = QString::fromStdString((*tmp / "reveal.conf").string());
        c.net.saveFolder = *tmp / "save";
        c.net.backend = std::make_shared<test::LoopbackDnssd>();
        c.services = std::make_shared<QtDesktopServices>();
        c.revealSpacing = std::chrono::milliseconds(1500);
        auto receiving = AppState::makeUnshared(c);
        // The expected URIs are fully encoded, the form in which the calls arrive, so that special
        // characters in the temporary path cannot make equal files look different.
        auto uri = [&](const char* name) {
            return QUrl::fromLocalFile(QString::fromStdString((*tmp / name).string()))
                .toString(QUrl::FullyEncoded);
        };
        // Four receptions end at once: one window now, one with the other three when the time is over
        // (their folder once: file managers open a window for every item of a call).
        receiving->handle(event::Reveal{{*tmp / "a"}});
        // These two events fall within the 1500 ms after the first call and are held back. They
        // name b, c and d, all in one folder, and the second call carries d alone, the last of
        // them.
        receiving->handle(event::Reveal{{*tmp / "b", *tmp / "c"}});
        receiving->handle(event::Reveal{{*tmp / "d"}});
        // The fake file manager lives in this very thread, so calls are recorded just while the
        // wait runs the event loop.
        QVERIFY(waitFor([&] { return manager.calls.size() == 1; }));
        QCOMPARE(manager.calls[0], QStringList{uri("a")});
        QVERIFY(waitFor([&] { return manager.calls.size() == 2; }));
        QCOMPARE(manager.calls[1], QStringList{uri("d")});
        // Longer than the spacing of 1500 ms, so a third call that was still waiting would have
        // come by now.
        QTest::qWait(1700);
        QCOMPARE(manager.calls.size(), 2);
    }

    void layoutHoldsWithEverythingShown() {
        std::vector<PeerInfo> many;
        for (int i = 0; i < 6; ++i)
            many.push_back(peer("p" + std::to_string(i), "Устройство " + std::to_string(i)));
        setPeers(many);
        for (int i = 0; i < 8; ++i) {
            TransferInfo t;
            t.id = "T" + std::to_string(i);
            t.label = "строка";
            t.total = 10;
            state->handle(event::Transfer{t});
        }
        // The size is forced below what the window would choose for six devices and eight
        // transfers. Parts that do not fit must scroll or shrink rather than slide over each
        // other.
        window->resize(360, 600);
        frames();
        QApplication::processEvents();
        // Nothing overlaps: the field lies below the device list and above the transfers.
        QWidget* list = rows()[0];
        while (list && !qobject_cast<QScrollArea*>(list)) list = list->parentWidget();
        QVERIFY(list);
        QVERIFY(list->height() <= 220);
        // All positions are mapped to the window before they are compared, since the field, the
        // list and the rows may have different parents.
        const int listBottom = list->mapTo(window.get(), QPoint(0, list->height())).y();
        const int fieldTop = field()->mapTo(window.get(), QPoint(0, 0)).y();
        const int transfersTop = transferRows().first()->mapTo(window.get(), QPoint(0, 0)).y();
        QVERIFY(fieldTop >= listBottom);
        QVERIFY(transfersTop > fieldTop + field()->height());
        QVERIFY(window->width() <= 400);
    }

    void foreignTextCannotForgeLayout() {
        state->setStatus(QStringLiteral("Текст от Анна: первая\nвторая"));
        frames();
        ElidedLabel* status = nullptr;
        for (auto* l : window->findChildren<ElidedLabel*>())
            if (l->text().startsWith(QStringLiteral("Текст от"))) status = l;
        QVERIFY(status);
        // A line break in the status is kept, so the text takes two lines of the same label and
        // their order is unchanged.
        QCOMPARE(status->shownLines(), (QStringList{"Текст от Анна: первая", "вторая"}));
        // A name is held to one line. The line separator U+2028 becomes a space and the override
        // U+202E, which would reverse the text after it, is dropped, so the name reads as on the
        // line below and the x stays at its end.
        setPeers({peer(
            "b",
            QString(QStringLiteral("Анна") + QChar(0x2028) + "Борис" + QChar(0x202E) + "x").toStdString())});
        auto* name = rows()[0]->findChild<ElidedLabel*>();
        QCOMPARE(name->shownLines(), QStringList{QStringLiteral("Анна Борисx")});
    }

    void byteCounts_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 байт";
        QTest::newRow("bytes") << qint64(999) << "999 байт";
        QTest::newRow("kilo") << qint64(1500) << "1,5 КБ";
        QTest::newRow("mega") << qint64(734003200) << "734,0 МБ";
        // 999960 bytes are 999.96 thousand, which one decimal rounds to 1000,0. The unit has to be
        // chosen after rounding, so the result moves up to 1,0 of the next one.
        QTest::newRow("rounds up a unit") << qint64(999960) << "1,0 МБ";
        // Units are powers of 1000 and not of 1024: 2147483648 divided by 1000 three times is
        // 2.147, shown as 2,1. The decimal sign is a comma.
        QTest::newRow("giga") << qint64(2147483648) << "2,1 ГБ";
    }
    void byteCounts() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(byteCount(bytes), text);
    }

    void closeHidesAndShowRestoresTheField() {
        AppDelegate delegate(*state, "Рабочий");
        delegate.applicationDidFinishLaunching();
        // The delegate makes a window of its own on the shared state, beside the one from init, so
        // the test has to use this pointer and not the member.
        MainWindow* w = delegate.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->findChild<QLineEdit*>()->setText("оставить");
        // Set by hand here. In the running program this follows whether a panel shows the tray
        // item; without one, closing quits.
        w->setHideOnClose(true);
        w->close();
        QVERIFY(!w->isVisible());
        QAction* show = nullptr;
        for (auto* a : delegate.itemMenu()->actions())
            if (a->text() == QStringLiteral("Показать окно")) show = a;
        QVERIFY(show);
        show->trigger();
        QVERIFY(w->isVisible());
        // The same window comes back, hidden but not destroyed in between. The text in its field
        // depends on that, as nothing else in this test stores it.
        QCOMPARE(delegate.mainWindow(), w);
        QCOMPARE(w->findChild<QLineEdit*>()->text(), QStringLiteral("оставить"));
    }

    void menuFollowsTheState() {
        AppDelegate delegate(*state, "Рабочий");
        delegate.applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(delegate.mainWindow()));
        QStringList titles;
        // Separators have no text of their own and are written as a dash, so one comparison covers
        // the entries, their order and the grouping.
        for (auto* a : delegate.itemMenu()->actions()) titles << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(titles, (QStringList{"Устройств рядом: 0", "-", "Приём файлов", "Отправка", "-",
                                      "Показать окно", "Выход"}));
        auto item = [&](const QString& text) -> QAction* {
            for (auto* a : delegate.itemMenu()->actions())
                if (a->text() == text) return a;
            return nullptr;
        };
        // The pointer is used again after devices have come and gone, so the entry must be changed
        // in place; rebuilding the menu would leave it dangling.
        QAction* count = delegate.itemMenu()->actions()[0];
        QAction* receive = item(QStringLiteral("Приём файлов"));
        QAction* send = item(QStringLiteral("Отправка"));
        QVERIFY(!count->isEnabled());
        for (auto* a : delegate.itemMenu()->actions()) {
            QVERIFY(a->shortcut().isEmpty());
            if (!a->isSeparator() && a != count) QVERIFY(a->isEnabled());
        }
        QVERIFY(receive->isChecked() && send->isChecked());

        state->handle(event::Peers{{peer("b", "A"), peer("c", "B"), peer("d", "C")}});
        // There is no wait before this check: the menu follows the state at once, unlike the rows
        // of the window, which are drawn at the next frame.
        QCOMPARE(count->text(), QStringLiteral("Устройств рядом: 3"));
        state->handle(event::Peers{{peer("c", "B")}});
        QCOMPARE(count->text(), QStringLiteral("Устройств рядом: 1"));

        // The menu's item and the window's check box are one switch.
        QCheckBox* box = nullptr;
        for (auto* b : delegate.mainWindow()->findChildren<QCheckBox*>())
            if (b->text() == QStringLiteral("Приём файлов")) box = b;
        QVERIFY(box && box->isChecked());
        // A change made in the menu must reach the state and come back to both the menu and the
        // check box. The click on the box then takes the same way in the other direction.
        receive->trigger();
        QVERIFY(!state->receiveOn());
        QVERIFY(!receive->isChecked());
        QVERIFY(!box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));  // on its mark
        QVERIFY(state->receiveOn());
        QVERIFY(receive->isChecked());
        state->setSend(false);
        QVERIFY(!send->isChecked());
    }

    void trayIconStates_data() {
        QTest::addColumn<bool>("crossed");
        QTest::addColumn<bool>("dark");
        QTest::newRow("plain light") << false << false;
        QTest::newRow("crossed light") << true << false;
        QTest::newRow("plain dark") << false << true;
        QTest::newRow("crossed dark") << true << true;
    }
    void trayIconStates() {
        QFETCH(bool, crossed);
        QFETCH(bool, dark);
        for (qreal dpr : {1.0, 2.0}) {
            const QImage img = trayPixmap(22, dpr, crossed, dark).toImage();
            // The size asked for is in points, the image's in pixels: 22 at a ratio of 2 gives 44.
            QCOMPARE(img.size(), QSize(22, 22) * dpr);
            // Every drawn pixel has the tint; the stroke crosses the icon's upper right corner,
            // where the mark itself leaves nothing.
            const QColor tint = dark ? Qt::white : Qt::black;
            int drawn = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Smoothed edges are half transparent, and their colour may be rounded when it
                    // is stored with its alpha, so just pixels of at least 200 are compared. The
                    // count afterwards makes sure that an empty image does not pass.
                    if (c.alpha() < 200) continue;
                    ++drawn;
                    QCOMPARE(c.rgb(), tint.rgb());
                }
            QVERIFY(drawn > 0);
            // The mark takes 70 % of the side, rounded before scaling: 22 * 0.7 = 15.4 gives 15.
            // At ratio 1 the corner is (37 / 2 - 1, 7 / 2) = (17, 3); at ratio 2 the sides are 44
            // and 30 and it is (36, 7).
            const int side = 22 * dpr, icon = std::lround(22 * 0.7) * dpr;
            const QPoint corner((side + icon) / 2 - 1, (side - icon) / 2);
            QCOMPARE(img.pixelColor(corner).alpha() > 100, crossed);
        }
        // The stroke is not a fixed share of the icon: 14 % of the side at 10 but 11 % at 20, so
        // small icons get a relatively thicker line.
        QCOMPARE(strokeWidth(10), 1.4);
        QCOMPARE(strokeWidth(20), 2.2);
    }
};

int main(int argc, char** argv) {
    // The platform is read when QApplication is constructed, so the variable has to be set before
    // that. A value already present is kept, which is how runElsewhere puts the child on another
    // platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Unset, or not a number, gives 0 and leaves the platform's own font. It is set before any
    // window exists, so widgets measure themselves with it from the start.
    if (const int points = qEnvironmentVariableIntValue("UI_TEST_FONT_POINTS"))
        QApplication::setFont(QFont(QApplication::font().family(), points));
    UiTest test;
    // The arguments are passed on, so a function's name on the command line runs that function
    // alone; runElsewhere depends on this.
    return QTest::qExec(&test, argc, argv);
}

#include "ui_test.moc"
