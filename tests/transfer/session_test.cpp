// Whole transfers between runSend and a listening Net in one process, over loopback.
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "connection/record.hpp"
#include "discovery/identity.hpp"
#include "discovery/net.hpp"
#include "support/loopback.hpp"
#include "support/receiving_net.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"
#include "transfer/display_text.hpp"
#include "transfer/messages.hpp"
#include "transfer/save_folder.hpp"
#include "transfer/sender.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

namespace lobbit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks a sender's progress callback until the test lets it go (10 s at most).
void waitFor(const std::atomic<bool>& flag) {
    // The loop sleeps instead of suspending, so it holds the thread the callback runs on. After
    // 10000 steps of 1 ms it returns without a sign of the timeout, and the test goes on to its
    // own assertions.
    for (int i = 0; i < 10000 && !flag; ++i) std::this_thread::sleep_for(1ms);
}

// Gives each test a fresh Net that listens on loopback, saves under tmp/save and reports its
// events to rec. The test body runs on gtest's thread, so it waits for a status before it reads
// events and goes through net->call to ask about receptions.
class SessionTest : public ::testing::Test {
  protected:
    // gtest calls SetUp once the whole fixture is constructed, so adjust reaches a derived class's
    // override and may use that class's members. It has to run before Net::make, which takes the
    // options. A fatal failure here, such as port 0, keeps the test body from running.
    void SetUp() override {
        Net::Options options = test::receiverOptions(tmp / "save");
        adjust(options);
        net = Net::make(io.executor(), options);
        port = test::listen(*net, rec);
        ASSERT_NE(port, 0);
    }
    // Members are destroyed in reverse order, so net, rec and tmp go before io. Stopping io here,
    // while they all still exist, keeps its threads from running handlers that use them.
    void TearDown() override { io.stop(); }
    // Hook for derived fixtures. An override replaces the one above it unless it calls it, so
    // options set by a parent fixture are not kept by themselves.
    virtual void adjust(Net::Options&) {}

    std::shared_ptr<Conn> dial() {
        return Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
    }

    // Runs one send to the Net; returns what it threw, if anything.
    std::exception_ptr send(std::vector<SendItem> items, std::string link = "", std::string text = "",
                            ProgressFn progress = nullptr) {
        return sendOver(dial(), std::move(items), std::move(link), std::move(text), std::move(progress));
    }
    // The same over a connection of the test's own.
    static std::exception_ptr sendOver(std::shared_ptr<Conn> conn, std::vector<SendItem> items,
                                       std::string link = "", std::string text = "",
                                       ProgressFn progress = nullptr) {
        // The lambda captures by reference, and a coroutine reads its captures from the closure
        // object, not from its frame. Both the closure and the parameters live until the end of
        // this full expression, and the get() at its end blocks until the coroutine has finished.
        // Taking the get() out would leave the coroutine with dangling references.
        return asio::co_spawn(
                   conn->c->strand(),
                   [&]() -> asio::awaitable<std::exception_ptr> {
                       try {
                           co_await runSend(conn, "bbbbbb", "Отправитель", items, link, text, false,
                                            progress);
                       } catch (...) {
                           // The exception travels as a value, so get() returns it and a test can
                           // compare it with nullptr instead of wrapping each send in its own try
                           // block.
                           co_return std::current_exception();
                       }
                       co_return nullptr;
                   }(),
                   asio::use_future)
            .get();
    }

    // A folder becomes one item per file below it, with rel starting at the folder's own name:
    // src/Photos with three files plus src/single.txt gives four items, the first three under
    // "Photos/".
    std::vector<SendItem> itemsOf(std::vector<fs::path> paths) { return expandSend(paths); }

    // The senders' strands and the Net share this executor. Callbacks that sleep in waitFor can
    // hold two of its threads at once, as in the test that switches receiving off, so the pool
    // needs threads beyond those two.
    test::IoThreads io{4};
    test::TempDir tmp;
    test::EventRecorder rec;
    std::shared_ptr<Net> net;
    std::uint16_t port = 0;
};

// The four files add up to 1048577 + 1000 + 0 + 3 = 1049580 bytes. The empty one adds nothing to
// the progress but still counts in the label and must exist afterwards.
TEST_F(SessionTest, FolderTreeArrivesIntactWithRowsStatusAndReveal) {
    test::writeFile(tmp / "src/Photos/a.jpg", test::patterned(1048577, 1));
    test::writeFile(tmp / "src/Photos/2023/b.jpg", test::patterned(1000, 2));
    test::writeFile(tmp / "src/Photos/zero.bin", "");
    test::writeFile(tmp / "src/single.txt", "one");
    auto items = itemsOf({tmp / "src/Photos", tmp / "src/single.txt"});
    std::vector<std::int64_t> progress;
    ASSERT_EQ(send(items, "", "", [&](std::int64_t n) { progress.push_back(n); }), nullptr);
    // A send that returned only shows that the sender's side is finished. The receiver reports on
    // its own threads, so the rows and statuses are read after its status has been recorded.
    ASSERT_TRUE(rec.waitStatusCount(1));

    for (const auto& item : items)
        EXPECT_EQ(test::readFile(tmp / "save" / item.rel), test::readFile(item.url)) << item.rel;
    auto rows = rec.rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().done);
    EXPECT_EQ(rows.back().sent, 1048577 + 1000 + 3);
    EXPECT_EQ(rows.back().total, 1048577 + 1000 + 3);
    EXPECT_EQ(rows.back().label, "От Отправитель: 4 файл(ов)");
    EXPECT_TRUE(rows.back().incoming);
    // A done row may appear just once, as the last: a front end would take an earlier one for the
    // end of the transfer.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_FALSE(rows[i].done);
    // The sender saw every block: the 1048577-byte file went as 524288, 524288 and 1.
    EXPECT_EQ(progress.back(), 1048577 + 1000 + 3);
    // The values are running totals over the whole transfer and do not start again with each file,
    // which is why they must be sorted and end at the sum of the sizes.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    auto status = rec.statuses().back();
    EXPECT_EQ(status.rfind("Принято от Отправитель: 4 файл(ов) → ", 0), 0u) << status;
    // find and strlen both count bytes. The arrow takes three bytes in UTF-8 and the space one, so
    // four bytes are skipped to reach the path.
    EXPECT_EQ(status.substr(status.find("→ ") + strlen("→ ")),
              (tmp / "save").string());  // folder of the last file
    auto all = rec.all();
    auto* reveal = std::get_if<event::Reveal>(&all.back());
    ASSERT_NE(reveal, nullptr);
    // The reveal names top-level entries, not files: the three files under Photos give one entry,
    // and single.txt gives the other.
    EXPECT_EQ(reveal->items, (std::vector<fs::path>{tmp / "save/Photos", tmp / "save/single.txt"}));
}

// 1048577 is two blocks of 524288 and one byte more, so the callback runs three times, and each
// value is the total so far, not the size of the block.
TEST_F(SessionTest, BlocksOfTheFileAndProgressValues) {
    test::writeFile(tmp / "src/f.bin", test::patterned(1048577));
    std::vector<std::int64_t> progress;
    ASSERT_EQ(send(itemsOf({tmp / "src/f.bin"}), "", "", [&](std::int64_t n) { progress.push_back(n); }),
              nullptr);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{524288, 1048576, 1048577}));
}

// An empty file has no blocks, so the progress callback has nothing to report. The receiver still
// creates the file and closes the transfer with its single done row.
TEST_F(SessionTest, ZeroByteFileAloneGivesOneFinalRow) {
    test::writeFile(tmp / "src/empty", "");
    bool called = false;
    ASSERT_EQ(send(itemsOf({tmp / "src/empty"}), "", "", [&](std::int64_t) { called = true; }), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_FALSE(called);
    auto rows = rec.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].done);
    EXPECT_TRUE(fs::exists(tmp / "save/empty"));
    EXPECT_EQ(fs::file_size(tmp / "save/empty"), 0u);
}

TEST_F(SessionTest, LinkAndTextAreReportedNotSaved) {
    // A link and a text are given together here and the link wins: the only text status expected
    // below is that of the second send.
    ASSERT_EQ(send({}, "https://example.org/a?b=1", "ignored"), nullptr);
    // The link is reported after "bye"; the next send's events must not come first.
    ASSERT_TRUE(rec.waitNext<event::LinkReceived>());
    std::string longText;
    // The text alternates one-byte and two-byte letters, 200 characters in 300 bytes. Its first 80
    // characters take 120 bytes, so a cut after 80 bytes would give a different status.
    for (int i = 0; i < 200; ++i) longText += (i % 2 ? "ж" : "z");
    ASSERT_EQ(send({}, "", longText), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    auto all = rec.all();
    ASSERT_TRUE(std::holds_alternative<event::LinkReceived>(all[0]));
    EXPECT_EQ(std::get<event::LinkReceived>(all[0]).url, "https://example.org/a?b=1");
    EXPECT_EQ(std::get<event::LinkReceived>(all[0]).from, "Отправитель");
    // The link's status is the front end's: it depends on what became of the link.
    std::string first80;
    for (int i = 0; i < 80; ++i) first80 += (i % 2 ? "ж" : "z");
    EXPECT_EQ(rec.statuses(), std::vector<std::string>{"Текст от Отправитель: " + first80});
    EXPECT_TRUE(rec.rows().empty());
    // Neither a link nor a text needs the save folder, so it must not have been made on their
    // account.
    EXPECT_FALSE(fs::exists(tmp / "save"));
}

TEST_F(SessionTest, ALinkPastItsBoundArrivesAsATextAndNeverReachesTheBrowser) {
    // The prefix is 21 bytes long, so the link is 21 bytes over the bound. It is plain ASCII,
    // which lets substr(0, 80) below stand for the first 80 characters.
    const std::string longLink = "https://example.org/?" + std::string(msg::kMaxLinkBytes, 'q');
    ASSERT_EQ(send({}, longLink, ""), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"Текст от Отправитель: " + longLink.substr(0, 80)}));
    EXPECT_TRUE(rec.of<event::LinkReceived>().empty());
}

// The sender is held by its progress callback while the first Transfer event triggers the cancel,
// so the cancel falls inside the file however fast the machine is.
TEST_F(SessionTest, CancelInTheMiddleOfAFileKeepsThePartAndSaysSo) {
    test::writeFile(tmp / "src/big.bin", test::patterned(64 << 20));
    std::once_flag once;
    std::atomic<bool> cancelled{false};
    net->call([&] {
        // This handler takes the place of the one that feeds rec, so it must pass each event on
        // itself; otherwise waitStatusCount below would have nothing to count.
        net->setOnEvent([&](const NetEvent& ev) {
            rec(ev);
            if (auto* t = std::get_if<event::Transfer>(&ev))
                std::call_once(once, [&, tid = t->info.id] {
                    // The cancel is posted and not called in place, because this handler runs
                    // while the Net is still reporting an event. call_once is needed since
                    // Transfer events repeat during a reception, and the id is copied because ev
                    // does not outlive the handler.
                    asio::post(net->queue, [&, tid] {
                        net->cancelTransfer(tid);
                        // Raised only after cancelTransfer has returned: this is what lets the
                        // sender go on, and an earlier signal could let it send more before the
                        // cancel.
                        cancelled = true;
                    });
                });
        });
        return true;
    });
    // The sender holds on after its first block until the cancel has landed.
    auto err = send(itemsOf({tmp / "src/big.bin"}), "", "", [&](std::int64_t) { waitFor(cancelled); });
    EXPECT_NE(err, nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"Приём отменён"}));
    EXPECT_TRUE(rec.rows().back().cancelled);
    // The part already received stays on disk under its own name. It must be smaller than the
    // whole 64 MiB, or the cancel came too late to prove anything.
    EXPECT_LT(fs::file_size(tmp / "save/big.bin"), std::uintmax_t(64 << 20));
    EXPECT_EQ(net->call([&] { return net->receptionsRunning(); }), 0u);
}

// Two senders run on threads of their own, since send blocks its caller, while this thread
// switches receiving off between them.
TEST_F(SessionTest, SwitchingReceivingOffCancelsEveryReception) {
    test::writeFile(tmp / "src/a.bin", test::patterned(32 << 20, 1));
    test::writeFile(tmp / "src/b.bin", test::patterned(32 << 20, 2));
    // Both senders hold on after their first block until receiving is off.
    std::atomic<bool> switchedOff{false};
    auto slow = [&](std::int64_t) { waitFor(switchedOff); };
    auto first =
        std::async(std::launch::async, [&] { return send(itemsOf({tmp / "src/a.bin"}), "", "", slow); });
    auto second =
        std::async(std::launch::async, [&] { return send(itemsOf({tmp / "src/b.bin"}), "", "", slow); });
    // Both receptions must be running before the switch, or the second sender might be turned away
    // and leave no cancelled reception to count. The wait ends after 500 steps of 5 ms even if
    // they never start.
    for (int i = 0; i < 500 && net->call([&] { return net->receptionsRunning(); }) < 2; ++i)
        std::this_thread::sleep_for(5ms);
    // The state is read inside the same call that switches receiving off. It therefore shows that
    // receptions, listener and port are gone when setReceiving returns, not some time later.
    auto state = net->call([&] {
        net->setReceiving(false);
        return std::make_tuple(net->receptionsRunning(), net->hasListener(), net->myPort().has_value());
    });
    // Released only after the state has been taken. Both callbacks look at this flag, so one store
    // frees both senders, which then find their connections ended.
    switchedOff = true;
    EXPECT_EQ(state, std::make_tuple(std::size_t{0}, false, false));
    EXPECT_NE(first.get(), nullptr);
    EXPECT_NE(second.get(), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(2));
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"Приём отменён", "Приём отменён"}));
    // And on again: a new listener.
    EXPECT_TRUE(net->call([&] {
        net->setReceiving(true);
        return net->hasListener();
    }));
}

// The third field of a SendItem is the size announced to the receiver. Each pair gives the file
// another real size, from 1000 bytes short to a single byte too long, and both directions must
// fail with the same error.
TEST_F(SessionTest, FileThatShrinksOrGrowsFailsTheTransferCleanly) {
    // Small files and large ones, which take another path.
    for (auto [actual, listed] : {std::pair<std::int64_t, std::int64_t>{4000, 5000},
                                  {4000, 3000},
                                  {4 << 20, 5 << 20},
                                  {4 << 20, 3 << 20},
                                  {4 << 20, (4 << 20) - 1}}) {
        test::writeFile(tmp / "src/changing.bin", test::patterned(std::size_t(actual)));
        // Built by hand because expandSend would list the size the file has now, and then there
        // would be no mismatch.
        std::vector<SendItem> items{{tmp / "src/changing.bin", "changing.bin", listed}};
        auto err = send(items);
        ASSERT_NE(err, nullptr);
        // Only std::system_error is caught here. An exception of another type leaves the test
        // body, and gtest reports it as a failure.
        try {
            std::rethrow_exception(err);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::fileChanged));
            EXPECT_EQ(describe(e), "файл изменился во время отправки: changing.bin");
        }
    }
    // The receiver is never left waiting: every reception ends with a message.
    ASSERT_TRUE(rec.waitStatusCount(5));
    for (const auto& s : rec.statuses()) EXPECT_EQ(s.rfind("Приём прерван: ", 0), 0u) << s;
    auto rows = rec.rows();
    // Five sends give five receptions, and each of them may put its error into one row only.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.error.has_value(); }), 5);
}

// The last size is 5 * 524288 + 123 = 2621563 bytes, so its sixth block is a short one of 123
// bytes. All four files go in one transfer, which also tests the change from one path to the other
// between files.
TEST_F(SessionTest, FilesAroundTheLargeFileSizeArriveIntact) {
    // Either side of the size from which files take the pipeline, and one not a multiple of a block.
    const std::int64_t sizes[] = {kLargeFile - 1, kLargeFile, kLargeFile + 1, 5 * 524288 + 123};
    std::vector<fs::path> paths;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        paths.push_back(tmp / ("src/f" + std::to_string(i)));
        // The seed differs from file to file, so that data written into the wrong file would show
        // in the comparison below.
        test::writeFile(paths.back(), test::patterned(std::size_t(sizes[i]), unsigned(i + 30)));
        total += sizes[i];
    }
    std::vector<std::int64_t> progress;
    ASSERT_EQ(send(itemsOf(paths), "", "", [&](std::int64_t n) { progress.push_back(n); }), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    for (const auto& p : paths) EXPECT_EQ(test::readFile(tmp / "save" / p.filename()), test::readFile(p));
    EXPECT_EQ(progress.back(), total);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    auto rows = rec.rows();
    EXPECT_TRUE(rows.back().done);
    EXPECT_EQ(rows.back().sent, total);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_LE(rows[i].sent, rows[i + 1].sent);
}

TEST_F(SessionTest, SenderStoppedInTheMiddleOfALargeFileEndsBothSides) {
    test::writeFile(tmp / "src/big.bin", test::patterned(32 << 20));
    int blocks = 0;
    auto err = send(itemsOf({tmp / "src/big.bin"}), "", "", [&](std::int64_t) {
        // The fourth call comes after 4 * 524288 bytes, 2 MiB of the 32. The exception leaves the
        // callback, ends runSend and must come out with its own text, not replaced by that of a
        // connection error.
        if (++blocks == 4) throw std::runtime_error("stopped");
    });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(describe(err), "stopped");
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses().back().rfind("Приём прерван: ", 0), 0u) << rec.statuses().back();
    EXPECT_TRUE(rec.rows().back().error.has_value());
    EXPECT_EQ(net->call([&] { return net->receptionsRunning(); }), 0u);
}

TEST_F(SessionTest, FileGoneAfterListingFailsWithItsName) {
    // Alone, and after a file that went well: the next file is read ahead of time, but its
    // failure still ends the transfer only once the first is confirmed and saved.
    test::writeFile(tmp / "src/first.bin", "first");
    const SendItem first{tmp / "src/first.bin", "first.bin", 5};
    // Written by hand, as listing a path that does not exist could not produce it. The size of 10
    // is only what the receiver is told.
    const SendItem gone{tmp / "src/gone.bin", "gone.bin", 10};
    // The first list has nothing before the missing file. In the second, first.bin must be
    // complete on the receiver's side although the send as a whole fails.
    for (const auto& items : {std::vector<SendItem>{gone}, std::vector<SendItem>{first, gone}}) {
        auto err = send(items);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(describe(err), "файл или папка не найдены: gone.bin");
    }
    EXPECT_EQ(test::readFile(tmp / "save/first.bin"), "first");
}

// The test's end of a connection to our code, speaking records by hand.
struct WireEnd {
    // Both ends agree on one shared secret and derive a key for each direction from it. This end
    // seals with the key of the direction it sends in and opens with the other, so clientSide
    // swaps the two. theirs has to be 32 bytes, which both callers check before, since it is
    // copied into an array of that size.
    void installKeys(const crypto::X25519& mine, std::span<const std::uint8_t> theirs, bool clientSide) {
        std::array<std::uint8_t, 32> key{};
        std::copy(theirs.begin(), theirs.end(), key.begin());
        auto shared = mine.agree(key);
        // emplace also replaces what an earlier connection left behind, so that a test with
        // several connections starts each with a new sealer and opener.
        sealer.emplace(Conn::hkdf(shared, clientSide ? kInfoClientToServer : kInfoServerToClient));
        opener.emplace(Conn::hkdf(shared, clientSide ? kInfoServerToClient : kInfoClientToServer));
    }
    // Reads one byte at a time so as to take nothing past the newline: what follows the key line
    // is sealed records, and bytes read too early would be missing from them. The newline itself
    // is left out of the result.
    std::string readPlainLine() {
        std::string line;
        char ch;
        while (asio::read(peer, asio::buffer(&ch, 1)) == 1 && ch != '\n') line += ch;
        return line;
    }
    void sendRecord(std::string_view plain) { asio::write(peer, asio::buffer(sealer->record(plain))); }
    // Takes exactly one record: four header bytes give the length of the body, which is then read
    // whole and opened in place. The text is the n bytes that open reports, not the full size of
    // the body. Calls must follow the order of the records on the wire.
    std::string recvRecord() {
        std::array<std::uint8_t, 4> header{};
        asio::read(peer, asio::buffer(header));
        std::vector<std::uint8_t> body(record::bodyLength(header.data()));
        asio::read(peer, asio::buffer(body));
        const std::size_t n = opener->open(body, body.data());
        return {reinterpret_cast<const char*>(body.data()), n};
    }
    // A receiver that never answers fails the test instead of hanging it.
    void limitReads() {
        timeval limit{20, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Nobody runs this context; the socket is used with blocking calls only. It is declared before
    // peer, which is built on it and has to be destroyed first.
    asio::io_context peerIo;
    asio::ip::tcp::socket peer{peerIo};
    std::optional<test::RecordSealer> sealer;
    std::optional<record::Opener> opener;
};

// A hand-written receiver that reads the sender's records one at a time.
class WireReceiverTest : public SessionTest, public WireEnd {
  public:
    // Plays the server's part of the key exchange, so the sender must already be running when this
    // is called. The client's key line comes first, the answer goes out as plain text, and records
    // are sealed from then on. The ASSERT leaves only this helper, not the test that called it.
    void acceptAndExchange(asio::ip::tcp::acceptor& acceptor) {
        acceptor.accept(peer);
        limitReads();
        auto theirs = crypto::base64Decode(Json::parse(readPlainLine())["k"].get<std::string>());
        ASSERT_TRUE(theirs && theirs->size() == 32);
        auto mine = crypto::X25519::generate();
        const std::string reply =
            Json{{"t", "key"}, {"k", crypto::base64Encode(mine.publicKey())}}.dump() + "\n";
        asio::write(peer, asio::buffer(reply));
        installKeys(mine, *theirs, false);
    }
    void sendLine(const Json& j) { sendRecord(j.dump() + "\n"); }
    // poll returns 0 only when the time runs out. Data, a closed connection or an error each make
    // it return something else, so a sender that hangs up does not pass for a quiet one.
    bool quietFor(std::chrono::milliseconds ms) {
        pollfd p{peer.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, int(ms.count())) == 0;
    }
};

TEST_F(WireReceiverTest, NothingOfTheNextFileGoesOutBeforeTheLastIsConfirmed) {
    auto acceptor = test::loopbackAcceptor(io.executor());
    const auto to = acceptor.local_endpoint();
    test::writeFile(tmp / "src/a.bin", "aaaa");
    test::writeFile(tmp / "src/b.bin", "bbbbbb");
    auto items = itemsOf({tmp / "src/a.bin", tmp / "src/b.bin"});
    auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", to.port()), "");
    // Starts the send without waiting for it, because this thread has to play the receiver. conn
    // and items are locals that last until sending.get() at the end.
    auto sending = asio::co_spawn(conn->c->strand(),
                                  runSend(conn, "bbbbbb", "Отправитель", items, "", "", false, nullptr),
                                  asio::use_future);
    acceptAndExchange(acceptor);
    EXPECT_EQ(Json::parse(recvRecord())["t"], "hello");
    sendLine(Json{{"t", "ack"}});
    // A size field is eight bytes, highest first. The explicit length of 8 is needed because a
    // string built from the literal alone would end at its first zero byte and be empty.
    const std::string sizeA("\0\0\0\0\0\0\0\4", 8), sizeB("\0\0\0\0\0\0\0\6", 8);
    for (const auto& [size, data, k] : {std::tuple{sizeA, "aaaa", 0}, std::tuple{sizeB, "bbbbbb", 1}}) {
        EXPECT_EQ(recvRecord(), size);
        EXPECT_EQ(recvRecord(), data);
        EXPECT_EQ(Json::parse(recvRecord()), (Json{{"t", "file_done"}, {"i", k}}));
        // The sender may read the next file ahead but must not send it. After file_done nothing
        // may arrive for 200 ms, and only the file_ok below lets the next size field out.
        EXPECT_TRUE(quietFor(200ms)) << "bytes of the next file before file_ok " << k;
        sendLine(Json{{"t", "file_ok"}, {"i", k}});
    }
    EXPECT_EQ(Json::parse(recvRecord())["t"], "all_done");
    sendLine(Json{{"t", "bye"}});
    // get() rethrows what runSend threw, so this also checks that the sender accepted the "bye" as
    // a proper end.
    EXPECT_NO_THROW(sending.get());
}

// The disk work of a reception runs on the executor the Net was given, counted by the one
// thread that runs it.
class DiskExecutorTest : public SessionTest {
  protected:
    // SetUp calls this after disk has been constructed, so its executor can be handed over here.
    void adjust(Net::Options& options) override { options.diskExecutor = disk.get_executor(); }
    void TearDown() override {
        // Without its work guard the context lets run_one return 0 once the queue is empty, which
        // ends the thread's loop. With the guard still in place, join would wait forever.
        busy.reset();
        diskThread.join();
        SessionTest::TearDown();
    }
    // Work the disk thread has run so far, once it has run everything handed to it before; the
    // earlier counts themselves left out.
    std::size_t diskRuns() {
        // The probe runs on the disk thread after the work queued before it, so it reads ran
        // without a lock. A probe is counted only after it has returned: the first call sees 0 and
        // leaves ran at 1, and after k further jobs the next sees k + 1 and takes off the 1 in
        // counted. The result is the total since the start, not since the last call.
        std::promise<std::size_t> count;
        asio::post(disk, [&] { count.set_value(ran); });
        return count.get_future().get() - counted++;
    }

    asio::io_context disk;
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(disk);
    std::size_t ran = 0;  // on the disk thread
    std::size_t counted = 0;
    // Declared last because the thread starts at once and uses disk, busy and ran, which must
    // exist by then. busy makes run_one wait for work instead of returning 0 on an empty queue.
    std::thread diskThread{[this] {
        while (disk.run_one()) ++ran;
    }};
};

TEST_F(DiskExecutorTest, FoldersAreMadeOnTheGivenExecutorAndTextsNeedNone) {
    ASSERT_EQ(send({}, "", "просто текст"), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(diskRuns(), 0u);
    test::writeFile(tmp / "src/deep/er/f.txt", "f");
    ASSERT_EQ(send(itemsOf({tmp / "src/deep"})), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(2));
    // The count covers the text as well, but that added 0 above, so whatever is here came from the
    // folder.
    EXPECT_GT(diskRuns(), 0u);
    EXPECT_EQ(test::readFile(tmp / "save/deep/er/f.txt"), "f");
}

// A hand-written sender for what ours never sends.
class RawSenderTest : public SessionTest {
  public:
    // The helpers below talk over whatever connection this holds. connectAndExchange replaces it,
    // so a test that needs two connections must keep its own pointer to the first.
    std::shared_ptr<Conn> conn;

    // The order matters: the connection is started, then awaited until ready, and only then is the
    // key exchange run as the client. Lines can be sent once this has returned.
    void connectAndExchange() {
        conn = dial();
        test::runOn(conn, [&]() -> asio::awaitable<void> {
            conn->start();
            co_await conn->waitReady();
            co_await KeyEx::asClient(*conn);
        });
    }
    void sendLine(Json j) {
        test::runOn(conn, [&] { return conn->sendLine(j); });
    }
    void sendSize(std::uint64_t v) {
        const auto field = test::sizeField(v);  // outlives the send, which holds a view of it
        test::runOn(conn, [&] { return conn->sendBlocking(field); });
    }
    Json recvLine() {
        return test::runOn(conn, [&] { return conn->recvLine(); });
    }
};

// The key exchange succeeds but the first line is an "ack". The receiver must close without an
// answer, so recvLine throws, and must record no event at all, since nobody has announced a
// transfer.
TEST_F(RawSenderTest, FirstLineThatIsNoHelloClosesSilently) {
    connectAndExchange();
    sendLine(Json{{"t", "ack"}});
    EXPECT_THROW(recvLine(), ProtoErr);
    // Every reception has ended, and anything it reported is recorded by then.
    ASSERT_TRUE(net->waitIdle(20s));
    EXPECT_TRUE(rec.all().empty());
}

TEST_F(RawSenderTest, HelloOfCountlessEmptyItemsIsRefusedBeforeParsing) {
    connectAndExchange();
    std::string items;
    // 400001 empty objects fit in a line of about 1.2 MB, so it is their number and not the length
    // of the line that gets it refused.
    for (int i = 0; i < 400001; ++i) items += i ? ",{}" : "{}";
    std::string hello = R"({"t":"hello","items":[)" + items + "]}\n";
    test::runOn(conn, [&] {
        return conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    });
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(
        rec.statuses(),
        (std::vector<std::string>{"Приём прерван: Ошибка протокола: в строке слишком много элементов"}));
}

TEST_F(RawSenderTest, HelloWithoutItemsIsAnEmptyFilesTransfer) {
    connectAndExchange();
    sendLine(Json{{"t", "hello"}, {"name", "X"}});
    EXPECT_EQ(recvLine()["t"], "ack");
    sendLine(Json{{"t", "all_done"}});
    EXPECT_EQ(recvLine()["t"], "bye");
    ASSERT_TRUE(rec.waitStatusCount(1));
    // With no file there is no folder of a last file, so the status names the general save folder
    // and not the tmp/save of this test, and there is nothing to reveal.
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"Принято от X: 0 файл(ов) → ~/Downloads/Lobbit"}));
    auto rows = rec.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].done);
    EXPECT_EQ(rows[0].total, 0);
    EXPECT_FALSE(std::holds_alternative<event::Reveal>(rec.all().back()));
}

TEST_F(RawSenderTest, RecordBoundariesMeanNothingToTheReceiver) {
    // A sender whose records do not follow file boundaries: the last one carries the end of a
    // large file together with its "file_done" and the next size field.
    const std::string big = test::patterned(3 << 20, 5), small = "tail";
    connectAndExchange();
    sendLine(
        Json{{"t", "hello"}, {"items", {{{"p", "big.bin"}, {"s", big.size()}}, {{"p", "s.txt"}, {"s", 4}}}}});
    EXPECT_EQ(recvLine()["t"], "ack");
    std::string stream;
    // Writes the size highest byte first. For 3 << 20, which is 0x300000, only the byte at i = 2
    // is not zero.
    for (int i = 7; i >= 0; --i) stream += char(std::uint64_t(big.size()) >> (8 * i));
    stream += big + "{\"t\":\"file_done\",\"i\":0}\n";
    const std::size_t piece = 1000003;
    // The stream is 8 + 3145728 + 24 = 3145760 bytes, so it goes out in three pieces of 1000003
    // and one of 145751. The first holds the size field and the start of the data, the last the
    // end of the data and the "file_done" line.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        std::string part = stream.substr(at, piece);
        test::runOn(conn, [&] {
            return conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
        });
    }
    EXPECT_EQ(recvLine()["t"], "file_ok");
    std::string second;
    // Only the lowest byte is set, so the size is 4, the length of "tail". Data, "file_done" and
    // "all_done" follow in the same send, and the receiver still has to answer file_ok before bye.
    for (int i = 7; i >= 0; --i) second += char(i == 0 ? 4 : 0);
    second += small + "{\"t\":\"file_done\",\"i\":1}\n{\"t\":\"all_done\"}\n";
    test::runOn(conn, [&] {
        return conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(second.data()), second.size()});
    });
    EXPECT_EQ(recvLine()["t"], "file_ok");
    EXPECT_EQ(recvLine()["t"], "bye");
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(test::readFile(tmp / "save/big.bin"), big);
    EXPECT_EQ(test::readFile(tmp / "save/s.txt"), small);
}

TEST_F(RawSenderTest, ProtocolViolationsEndTheReceptionWithTheirMessage) {
    struct Case {
        const char* name;
        Json hello;
        // Runs once the hello has been acknowledged. It is left empty where the hello alone is
        // enough to end the reception.
        std::function<void(RawSenderTest&)> after;
        const char* status;
    };
    // The first case sends 2^63, one more than a signed 64-bit number holds. In the second each
    // size is valid by itself, but 9223372036854775807 + 1 is not.
    const Case cases[] = {
        {"size field of 2^63", Json::parse(R"({"t":"hello","items":[{"p":"x","s":1}]})"),
         [](RawSenderTest& t) { t.sendSize(0x8000000000000000ull); },
         "Приём прерван: Ошибка протокола: размер файла слишком велик: 9223372036854775808"},
        {"sizes overflow",
         Json::parse(R"({"t":"hello","items":[{"p":"x","s":9223372036854775807},{"p":"y","s":1}]})"),
         [](RawSenderTest&) {}, "Приём прерван: Ошибка протокола: размеры файлов не помещаются в 64 бита"},
        {"no file_done", Json::parse(R"({"t":"hello","items":[{"p":"x","s":2}]})"),
         [](RawSenderTest& t) {
             // Size and data are correct here: two bytes announced, two sent. The fault is only
             // the line after them, "all_done" where "file_done" is due.
             t.sendSize(2);
             const std::vector<std::uint8_t> hi{'h', 'i'};
             test::runOn(t.conn, [&] { return t.conn->sendBlocking(hi); });
             t.sendLine(Json{{"t", "all_done"}});
         },
         "Приём прерван: Ошибка протокола: ожидался file_done"},
        {"sender closes mid-file", Json::parse(R"({"t":"hello","items":[{"p":"x","s":100}]})"),
         [](RawSenderTest& t) {
             // Announces 100 bytes and closes without sending one, so the receiver is in the
             // middle of the file when the connection ends.
             t.sendSize(100);
             t.conn->c->cancel();
         },
         "Приём прерван: Соединение закрыто"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        connectAndExchange();
        sendLine(c.hello);
        EXPECT_EQ(recvLine()["t"], "ack") << c.name;
        c.after(*this);
        // One Net serves all the cases and rec keeps the earlier statuses, so each case waits for
        // one more than the last before it looks at the newest.
        ASSERT_TRUE(rec.waitStatusCount(++seen)) << c.name;
        EXPECT_EQ(rec.statuses().back(), c.status) << c.name;
        EXPECT_TRUE(rec.rows().back().error.has_value()) << c.name;
        conn->c->cancel();
    }
}

// A sender on a plain socket that does the key exchange itself, so that it can send records that
// ours never would.
class WireSenderTest : public SessionTest, public WireEnd {
  public:
    // Plays the client's part of the key exchange: its own key line goes out first, in plain text,
    // and the receiver's is read after it. Records can be sealed only once installKeys has run.
    void connectAndExchange() {
        peer.connect({asio::ip::make_address("127.0.0.1"), port});
        limitReads();
        auto mine = crypto::X25519::generate();
        auto pub = mine.publicKey();
        sendRaw(Json{{"t", "key"}, {"k", crypto::base64Encode(pub)}}.dump() + "\n");
        auto theirs = crypto::base64Decode(Json::parse(readPlainLine())["k"].get<std::string>());
        ASSERT_TRUE(theirs && theirs->size() == 32);
        installKeys(mine, *theirs, true);
    }
    // Writes the bytes as they are, without sealing them. After the key exchange, records
    // therefore go through sendRecord or are sealed by the caller.
    void sendRaw(std::string_view bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }
};

TEST_F(WireSenderTest, RecordThatDoesNotOpenInTheMiddleOfALargeFileEndsTheReceptionAtOnce) {
    struct Case {
        const char* name;
        // Changes the finished records, after sealing, so the receiver sees bytes that no longer
        // match their seal or their place in the stream.
        std::function<void(std::vector<test::Bytes>&)> spoil;
    };
    const Case cases[] = {
        {"one flipped bit in the sixth block", [](auto& r) { r[5][4000] ^= 0x01; }},
        {"the fifth block replayed as the sixth", [](auto& r) { r[5] = r[4]; }},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 5 MiB is ten blocks of 524288 bytes, so index 5, the sixth record, lies in the middle of
        // the file.
        const std::string data = test::patterned(5 << 20, 11);
        connectAndExchange();
        sendRecord(
            Json{{"t", "hello"}, {"name", "W"}, {"items", {{{"p", "w.bin"}, {"s", data.size()}}}}}.dump() +
            "\n");
        EXPECT_EQ(Json::parse(recvRecord())["t"], "ack");
        asio::write(peer, asio::buffer(sealer->record(test::sizeField(data.size()))));
        // Everything is sealed before spoil runs, in the order in which it is to be opened, so the
        // first five records stay good whatever is done to the sixth.
        auto records = sealer->fileRecords(data);
        c.spoil(records);
        // Up to the bad record, then nothing: only the receiver can end the wait.
        for (std::size_t i = 0; i <= 5; ++i) asio::write(peer, asio::buffer(records[i]));
        std::error_code ec;
        char byte;
        // Nothing more is due from the receiver after its "ack", so this read ends with an error
        // and not a byte. Passing ec keeps that from being thrown.
        asio::read(peer, asio::buffer(&byte, 1), ec);
        // Closed by the receiver (reset when it left records unread), not timed out.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        ASSERT_TRUE(rec.waitStatusCount(++seen));
        EXPECT_EQ(rec.statuses().back(), "Приём прерван: Ошибка протокола: расшифровка не удалась");
        EXPECT_TRUE(rec.rows().back().error.has_value());
        // Five good blocks are 2621440 bytes. A higher count would mean that the sixth had been
        // counted although it did not open.
        EXPECT_LE(rec.rows().back().sent, 5 * 524288);
        // The next case connects the same socket object again, which has to be closed first.
        peer.close();
    }
}

// Strangers on the network: connections that never finish the key exchange or their hello,
// receptions that hold every slot, lines that grow without end, paths past their bounds.
class HostileTest : public RawSenderTest {
  public:
    // Two slots are few enough for a test to fill them with two held receptions.
    void adjust(Net::Options& options) override { options.maxReceptions = 2; }

    // A plain TCP connection to the receiver that sends nothing by itself.
    std::unique_ptr<asio::ip::tcp::socket> stranger() {
        auto s = std::make_unique<asio::ip::tcp::socket>(peerIo);
        s->connect({asio::ip::make_address("127.0.0.1"), port});
        return s;
    }
    // True when the receiver closes the socket within the limit (whatever it sent before).
    static bool closedWithin(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
        // Polls in steps of 20 ms and throws away what arrives until recv returns 0 or a real
        // error such as a reset; EAGAIN and EINTR only mean another try. MSG_DONTWAIT keeps recv
        // from blocking past the limit. A false answer always takes the whole limit.
        const auto until = std::chrono::steady_clock::now() + limit;
        char sink[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }
    // A connection past the key exchange whose reception holds a slot, waiting for its file.
    std::shared_ptr<Conn> heldReception() {
        // The "ack" shows that the reception has its slot. The size field is never sent, so it
        // stays there until the caller cancels the returned connection, which a later call would
        // otherwise replace in conn.
        connectAndExchange();
        sendLine(Json{{"t", "hello"}, {"name", "Держатель"}, {"items", {{{"p", "held.bin"}, {"s", 5}}}}});
        EXPECT_EQ(recvLine()["t"], "ack");
        return conn;
    }
    // The bytes go through conn and so are sealed, but they need not form a whole line or a whole
    // file.
    void sendRaw(const std::string& bytes) {
        test::runOn(conn, [&] {
            return conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        });
    }

    asio::io_context peerIo;
};

TEST_F(HostileTest, StrangersHoldingConnectionsCannotLockOutARealSender) {
    test::writeFile(tmp / "src/a.txt", "real");
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
    // With 40 more than the limit, at least 40 have to be dropped. The vector keeps the sockets
    // open, so a close seen below can only come from the receiver.
    for (int i = 0; i < Net::kMaxWaiting + 40; ++i) idle.push_back(stranger());
    EXPECT_EQ(send(itemsOf({tmp / "src/a.txt"})), nullptr);
    EXPECT_EQ(test::readFile(tmp / "save/a.txt"), "real");
    // The oldest made room for the newcomers; the newest still wait.
    EXPECT_TRUE(closedWithin(*idle.front(), 5s));
    EXPECT_FALSE(closedWithin(*idle.back(), 50ms));
    EXPECT_LE(net->waitingConnections(), std::size_t(Net::kMaxWaiting));
    // The strangers never got as far as a hello, so dropping them must leave no message; the real
    // transfer's is the only kind allowed.
    for (const auto& text : rec.statuses()) EXPECT_EQ(text.rfind("Принято от", 0), 0u) << text;
}

class ShortDeadlineTest : public HostileTest {
  public:
    // Does not call the parent's adjust, so the limit of two receptions is not set here. The idle
    // limit is far above the waiting limit of 300 ms, which shows that a quick close came from the
    // latter.
    void adjust(Net::Options& options) override {
        options.waitingLimit = std::chrono::milliseconds(300);
        options.minHelloProgress = kProgress;
        options.timeouts.idle = std::chrono::minutes(1);
    }
    // Well below what loopback carries in a period even under a sanitizer on a busy machine.
    static constexpr std::uint64_t kProgress = 64u << 10;
};

TEST_F(ShortDeadlineTest, ASilentStrangerIsDroppedAtTheHandshakeLimitNotTheIdleOne) {
    auto silent = stranger();
    // The idle limit is a minute: only the handshake limit closes it within this.
    EXPECT_TRUE(closedWithin(*silent, 20s));
    ASSERT_TRUE(net->waitIdle(20s));
    EXPECT_TRUE(rec.statuses().empty());
}

TEST_F(ShortDeadlineTest, ATricklingStrangerIsDroppedAtItsDeadline) {
    auto slow = stranger();
    bool closed = false;
    // closedWithin serves as the pause between the bytes. A byte every 50 ms keeps the line from
    // being idle, yet comes nowhere near 64 KiB in a period, and 100 rounds last about 5 s, many
    // times the 300 ms.
    for (int i = 0; i < 100 && !closed; ++i) {
        asio::write(*slow, asio::buffer("{", 1));
        closed = closedWithin(*slow, 50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rec.statuses().empty());
}

TEST_F(ShortDeadlineTest, ALongHelloThatKeepsComingIsNotCutAtTheDeadline) {
    connectAndExchange();
    sendRaw(R"({"t":"hello","kind":"text","name":"S","text":")");
    // Each piece is 262144 bytes, four times what a period asks for, and with 100 ms between
    // pieces a period sees more than one. The eight together last at least 800 ms.
    const std::string piece(4 * kProgress, 'h');
    for (int i = 0; i < 8; ++i) {  // well past two periods of 300 ms in all
        sendRaw(piece);
        std::this_thread::sleep_for(100ms);
    }
    sendRaw("\"}\n");
    EXPECT_EQ(recvLine()["t"], "ack");
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses().back(), "Текст от S: " + piece.substr(0, 80));
}

// The two held receptions fill both slots. The sender must get an answer that it can show its
// user, not just a closed connection.
TEST_F(HostileTest, PastTheRunningReceptionsASenderIsToldTheReceiverIsBusy) {
    auto first = heldReception();
    auto second = heldReception();
    for (int i = 0; i < 2; ++i) {
        auto e = send({}, "", "текст");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(describe(e), "Получатель занят: он уже принимает много передач, попробуйте позже");
    }
    auto refusals = [&] {
        auto all = rec.statuses();
        return std::count_if(all.begin(), all.end(),
                             [](auto& t) { return t.rfind("Приём отклонён", 0) == 0; });
    };
    // Two senders were refused but only one status is recorded: a repeated refusal is not reported
    // each time, or a sender that keeps trying could flood the list.
    EXPECT_EQ(refusals(), 1);
    EXPECT_EQ(rec.statuses().front(),
              "Приём отклонён: достигнут предел одновременных приёмов (2); отправитель Отправитель получил "
              "ответ «занято»");
    first->c->cancel();
    second->c->cancel();
    // One refusal and two ended receptions make three. Waiting for all of them makes sure that
    // slots are free before the next send.
    ASSERT_TRUE(rec.waitStatusCount(3));  // both held receptions end
    EXPECT_EQ(send({}, "", "снова"), nullptr);
}

TEST_F(HostileTest, PathsPastTheirBoundsFailBeforeAnythingIsCreated) {
    // Builds a path with the given number of nested folders and a file in the last: deep(2) is
    // "d/d/f".
    auto deep = [](std::size_t folders) {
        std::string p;
        for (std::size_t i = 0; i < folders; ++i) p += "d/";
        return p + "f";
    };
    std::string longPath;
    // 17 names of 250 bytes and 16 slashes make 4266 bytes, over the 4096 allowed, while the 16
    // folders stay well under the limit on depth.
    for (int i = 0; i < 17; ++i) longPath += (i ? "/" : "") + std::string(250, 'p');
    // 10 unique folders each, past the folders one reception may make only all together.
    std::vector<std::string> manyFolders;
    // i runs from 0 to 1000, so 1001 paths bring 10 folders each, and the shared "d" makes it
    // 10011. No single path is deeper than 11 folders, so only the total can fail.
    for (int i = 0; i <= int(kMaxFolders) / 10; ++i) {
        std::string p = "d/" + std::to_string(i);
        for (int d = 0; d < 9; ++d) p += "/" + std::to_string(d);
        manyFolders.push_back(p + "/f");
    }
    struct Case {
        std::vector<std::string> paths;
        const char* status;
    };
    const Case cases[] = {
        {{deep(65)}, "Приём прерван: Ошибка протокола: путь глубже 64 папок"},
        {{longPath}, "Приём прерван: Ошибка протокола: путь длиннее 4096 байт"},
        {manyFolders, "Приём прерван: Ошибка протокола: в списке больше 10000 папок"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        connectAndExchange();
        // The good path comes first: it must not be created either.
        Json items = Json::array({{{"p", "good/x"}, {"s", 1}}});
        for (const auto& p : c.paths) items.push_back({{"p", p}, {"s", 1}});
        sendLine(Json{{"t", "hello"}, {"items", items}});
        // The hello is acknowledged before its paths are judged, so the refusal shows up as a
        // status of the receiver and not as an answer in place of the "ack".
        EXPECT_EQ(recvLine()["t"], "ack");
        ASSERT_TRUE(rec.waitStatusCount(++seen));
        EXPECT_EQ(rec.statuses().back(), c.status);
        EXPECT_FALSE(fs::exists(tmp / "save/good")) << c.paths.size();
        EXPECT_FALSE(fs::exists(tmp / "save/d")) << c.paths.size();
        conn->c->cancel();
    }
    // At the bound itself the file arrives.
    connectAndExchange();
    sendLine(Json{{"t", "hello"}, {"items", {{{"p", deep(64)}, {"s", 1}}}}});
    EXPECT_EQ(recvLine()["t"], "ack");
    sendSize(1);
    sendRaw("x{\"t\":\"file_done\",\"i\":0}\n");
    EXPECT_EQ(recvLine()["t"], "file_ok");
    EXPECT_EQ(test::readFile(tmp / ("save/" + deep(64))), "x");
}

TEST_F(HostileTest, LinesOfAllConnectionsShareOneBudget) {
    Conn::setLineBudgetForTest(4u << 20);
    // The budget belongs to the whole process and not to this Net. The destructor puts it back
    // even when an ASSERT leaves the test early, so later tests are not held to the small one.
    struct Restore {
        ~Restore() { Conn::setLineBudgetForTest(kLineBudget); }
    } restore;
    const std::string text(3500000, 't');
    connectAndExchange();
    auto patient = conn;
    sendRaw(R"({"t":"hello","kind":"text","name":"A","text":")" + text);
    // The first line has no end yet, so its bytes stay charged. Waiting until 2 MiB of it are in
    // gives it a lead: 2097152 + 3500000 is over the 4194304 allowed, so the second line is the
    // one that does not fit.
    for (int i = 0; i < 1000 && Conn::lineBudgetInUse() < (2u << 20); ++i) std::this_thread::sleep_for(5ms);
    connectAndExchange();
    // The receiver may close while this is still being sent, so both an exception and a normal
    // return are fine. The status below decides.
    try {
        sendRaw(R"({"t":"hello","kind":"text","name":"B","text":")" + text);
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(
        rec.statuses().back(),
        "Приём прерван: Ошибка протокола: строки всех соединений превысили общий предел памяти (4 МиБ)");
    // The helpers talk through conn, so it is pointed back at the first connection, whose line
    // must still be whole and able to finish.
    conn = patient;
    sendRaw("\"}\n");
    EXPECT_EQ(recvLine()["t"], "ack");
    ASSERT_TRUE(rec.waitStatusCount(2));
    EXPECT_EQ(rec.statuses().back(), "Текст от A: " + text.substr(0, 80));
}

TEST_F(HostileTest, WhatReceptionsKeepOfTheirHellosSharesTheBudgetOfLines) {
    Conn::setLineBudgetForTest(8u << 20);
    struct Restore {
        ~Restore() { Conn::setLineBudgetForTest(kLineBudget); }
    } restore;
    // A list of short names costs more kept than on the wire: 2.5 MB of line, some 5.7 MB
    // kept to the reception's end. Both fit the budget once, not twice.
    auto hello = [&](const std::string& name) {
        Json items = Json::array();
        char path[17];
        for (int i = 0; i < 100000; ++i) {
            // Sixteen digits and the terminating zero fill the 17 bytes. An item is then 24 bytes
            // of JSON plus a comma, which makes 2.5 MB for 100000 of them.
            std::snprintf(path, sizeof path, "%016d", i);
            items.push_back({{"p", path}});
        }
        return Json{{"t", "hello"}, {"name", name}, {"items", items}};
    };
    connectAndExchange();
    auto first = conn;
    sendLine(hello("A"));
    EXPECT_EQ(recvLine()["t"], "ack");
    connectAndExchange();
    sendLine(hello("B"));
    // B's line still fits beside what A keeps, about 5.7 + 2.5 of 8.39 MB, so it is read and its
    // name is known. Keeping its list as well would take about 11.4 MB, and that is refused. Only
    // one of the two slots is taken, so the number of receptions is not the reason.
    EXPECT_EQ(recvLine()["t"], "busy");
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(
        rec.statuses().back(),
        "Приём отклонён: Ошибка протокола: строки всех соединений превысили общий предел памяти (8 МиБ); "
        "отправитель B получил ответ «занято»");
    // Once the first reception ends, what it kept is free again.
    first->c->cancel();
    ASSERT_TRUE(rec.waitStatusCount(2));
    // The status of the ended reception may come before its memory is given back, so the next
    // hello waits for the count to reach 0, for 5 s at most.
    for (int i = 0; i < 1000 && Conn::lineBudgetInUse() > 0; ++i) std::this_thread::sleep_for(5ms);
    connectAndExchange();
    sendLine(hello("C"));
    EXPECT_EQ(recvLine()["t"], "ack");
}

TEST_F(HostileTest, AFileWhoseFolderIsDeletedMidFileIsNotConfirmed) {
    connectAndExchange();
    sendLine(Json{{"t", "hello"}, {"name", "S"}, {"items", {{{"p", "only.bin"}, {"s", 10}}}}});
    EXPECT_EQ(recvLine()["t"], "ack");
    sendSize(10);
    sendRaw("01234");
    // Gives the size on disk, or 0 while the file does not exist yet, so the loop below can ask
    // before the receiver has created it.
    auto written = [&] {
        std::error_code ec;
        const auto n = fs::file_size(tmp / "save/only.bin", ec);
        return ec ? 0 : n;
    };
    for (int i = 0; i < 5000 && written() < 5; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(written(), 5u);
    // Done only once five bytes are on disk, so the receiver has the file open. Writing to an open
    // file whose name is gone still succeeds on POSIX, so the loss has to be noticed in some other
    // way than by a failed write.
    fs::remove_all(tmp / "save");
    sendRaw("56789{\"t\":\"file_done\",\"i\":0}\n");
    EXPECT_THROW(recvLine(), std::exception);  // closed, no file_ok
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses().back(), "Приём прерван: файл удалён или перемещён до конца приёма: " +
                                         (tmp / "save/only.bin").string());
    // The last row must exist and must not be done: a done row would tell the user that a deleted
    // file had arrived.
    EXPECT_FALSE(rec.rows().empty() || rec.rows().back().done);
}

TEST_F(HostileTest, ALongTextIsShownByItsFirstCharacters) {
    std::string text;
    while (text.size() < (3u << 20)) text += "Съешь же ещё этих мягких французских булок. ";
    EXPECT_EQ(send({}, "", text), nullptr);
    ASSERT_TRUE(rec.waitStatusCount(1));
    EXPECT_EQ(rec.statuses().back(), "Текст от Отправитель: " + firstChars(text, 80));
    // Every character of this text is one code point.
    const std::string shown = firstChars(text, 80);
    // In UTF-8 the second and later bytes of a character have the form 10xxxxxx. Leaving those out
    // counts characters, and a cut inside one of them or after 80 bytes would not give 80.
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](char ch) { return (ch & 0xC0) != 0x80; }), 80);
}

TEST_F(HostileTest, TheSenderRefusesAListTheReceiverWouldNotTakeBeforeConnecting) {
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "d/";
    std::vector<SendItem> manyFolders;
    // Runs up to and including kMaxFolders, so the list names one folder more than allowed, each
    // with one file.
    for (int i = 0; i <= int(kMaxFolders); ++i)
        manyFolders.push_back({"/nowhere", std::to_string(i) + "/f", 0});
    struct Case {
        std::vector<SendItem> items;
        const char* error;
    };
    // In the first case the items alone reach the limit of 400000, and the list and the hello
    // around them count as well. The paths under /nowhere need not exist, because the list is
    // judged before a file is opened.
    const Case cases[] = {
        {std::vector<SendItem>(kMaxLineContainers, SendItem{"/nowhere", "f", 0}),
         "список слишком велик: в приветствии больше 400000 элементов, столько получатель не примет"},
        {{{"/nowhere", deep + "f", 0}}, "список не будет принят получателем: путь глубже 64 папок"},
        {manyFolders, "список не будет принят получателем: в списке больше 10000 папок"},
    };
    for (const auto& c : cases) {
        // Nothing listens on port 1: a sender that connected would fail with a refused connection.
        auto e = sendOver(Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", 1), ""), c.items);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(describe(e), c.error);
    }
}

}  // namespace
}  // namespace lobbit
