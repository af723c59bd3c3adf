// The receptions a Net runs, with its limits passed in small: the cap on running receptions and
// who makes room past it, the waiting room, switching receiving off and shutdown ending every
// one of them, and the listener's own failure.
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "discovery/net.hpp"
#include "support/loopback.hpp"
#include "support/receiving_net.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <mutex>

namespace lobbit {
namespace {

using namespace std::chrono_literals;

// The receiver's deadlines, far beyond any wait of these tests: only the Net itself may end a
// connection.
constexpr Conn::Timeouts kPatient{.connect = 60s, .idle = 60s};
// The senders' own: a reply that never comes fails their read in good time.
constexpr Conn::Timeouts kSender{.connect = 10s, .idle = 5s};

class NetReceptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Net::Options o = test::receiverOptions(tmp / "save");
        o.timeouts = kPatient;
        o.waitingLimit = 60s;
        o.maxReceptions = 2;
        adjust(o);
        net = Net::make(io.executor(), o);
        port = test::listen(*net, rec);
        ASSERT_NE(port, 0);
    }
    void TearDown() override { io.stop(); }
    virtual void adjust(Net::Options&) {}

    // A sender past the key exchange.
    std::shared_ptr<Conn> keyed() {
        auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "", kSender);
        test::runOn(conn, [&]() -> asio::awaitable<void> {
            conn->start();
            co_await conn->waitReady();
            co_await KeyEx::asClient(*conn);
        });
        return conn;
    }
    // A sender whose hello announced one file; returns the receiver's answer ("ack" or "busy").
    std::string announce(const std::shared_ptr<Conn>& conn, const std::string& name) {
        const Json hello{{"t", "hello"}, {"name", name}, {"items", {{{"p", name + ".bin"}, {"s", 5}}}}};
        test::runOn(conn, [&] { return conn->sendLine(hello); });
        return test::runOn(conn, [&] { return conn->recvLine(); }).value("t", "");
    }
    // Two senders acknowledged and waiting to send their file: every slot is taken.
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> fillTheSlots() {
        auto first = keyed();
        auto second = keyed();
        EXPECT_EQ(announce(first, "A"), "ack");
        EXPECT_EQ(announce(second, "B"), "ack");
        waitForRunning(2);
        return {first, second};
    }
    // A plain socket that never says anything: it stays in the waiting room.
    std::unique_ptr<asio::ip::tcp::socket> stranger() {
        auto s = std::make_unique<asio::ip::tcp::socket>(peerIo);
        s->connect({asio::ip::make_address("127.0.0.1"), port});
        return s;
    }
    std::size_t running() {
        return net->call([&] { return net->receptionsRunning(); });
    }
    void waitForRunning(std::size_t n) {
        // The row is registered just after the ack went out.
        for (int i = 0; i < 2000 && running() != n; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(running(), n);
    }
    bool waitStatus(const std::string& text) {
        return rec.waitFor(
            [&](const std::vector<NetEvent>& evs) {
                return std::any_of(evs.begin(), evs.end(), [&](const NetEvent& e) {
                    auto* s = std::get_if<event::Status>(&e);
                    return s && s->text == text;
                });
            },
            10s);
    }
    // True when the receiver closes a plain socket within a few seconds.
    static bool closedByReceiver(asio::ip::tcp::socket& s) {
        pollfd p{s.native_handle(), POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 5000) == 1 && ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
    }
    // True when the receiver closes the connection, false when the sender's read gives up.
    static bool closedByReceiver(const std::shared_ptr<Conn>& conn) {
        try {
            for (;;) test::runOn(conn, [&] { return conn->recvLine(); });
        } catch (const ProtoErr&) {
            return true;  // closed
        } catch (const std::system_error& e) {
            return e.code() != make_error_code(Errc::idleTimeout);
        }
    }

    test::IoThreads io{4};
    test::TempDir tmp;
    asio::io_context peerIo;
    std::shared_ptr<Net> net;
    std::uint16_t port = 0;
    test::EventRecorder rec;
};

TEST_F(NetReceptionsTest, PastTheCapASenderIsToldBusyAndAFreedSlotIsTakenAgain) {
    auto [first, second] = fillTheSlots();

    auto third = keyed();
    EXPECT_EQ(announce(third, "C"), "busy");
    EXPECT_TRUE(waitStatus(
        "Приём отклонён: достигнут предел одновременных приёмов (2); отправитель C получил ответ «занято»"));
    EXPECT_EQ(running(), 2u);

    // One sender goes: its slot is free for the next.
    first->c->cancel();
    EXPECT_TRUE(waitStatus("Приём прерван: Соединение закрыто"));
    waitForRunning(1);
    auto fourth = keyed();
    EXPECT_EQ(announce(fourth, "D"), "ack");
}

TEST_F(NetReceptionsTest, ShutdownEndsEveryReceptionAndEveryWaitingConnection) {
    auto [first, second] = fillTheSlots();
    auto waitingKeyed = keyed();  // past the key exchange, before its hello
    auto silent = stranger();
    for (int i = 0; i < 2000 && net->waitingConnections() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(net->waitingConnections(), 2u);

    net->call([&] {
        net->shutdown();
        return true;
    });
    // Without shutdown's cancel each of them would last until its 60-second deadline.
    EXPECT_TRUE(net->waitIdle(10s));
    EXPECT_EQ(net->waitingConnections(), 0u);
    EXPECT_EQ(running(), 0u);
    for (const auto& conn : {first, second, waitingKeyed}) EXPECT_TRUE(closedByReceiver(conn));
    EXPECT_TRUE(closedByReceiver(*silent));
}

TEST_F(NetReceptionsTest, SwitchingOffEndsConnectionsPastTheirKeyExchangeWithoutAWord) {
    std::vector<std::shared_ptr<Conn>> keyedOnes;
    for (int i = 0; i < 3; ++i) keyedOnes.push_back(keyed());
    for (int i = 0; i < 2000 && net->waitingConnections() < 3; ++i) std::this_thread::sleep_for(1ms);
    net->call([&] {
        net->setReceiving(false);
        return true;
    });
    for (std::size_t i = 0; i < keyedOnes.size(); ++i) {
        std::string answer;
        try {
            answer = announce(keyedOnes[i], "K" + std::to_string(i));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(answer, "") << i;  // never "ack"
    }
    EXPECT_TRUE(net->waitIdle(10s));
    EXPECT_FALSE(std::filesystem::exists(tmp / "save"));
    EXPECT_TRUE(rec.statuses().empty());
}

// Receptions that must keep 64 KiB per half second once their hello is in.
class NetPaceTest : public NetReceptionsTest {
  protected:
    void adjust(Net::Options& o) override {
        o.minReceptionBytes = 64u << 10;
        o.receptionPeriod = 500ms;
    }
};

TEST_F(NetPaceTest, AReceptionBelowTheRateGivesItsSlotToANewSenderAndOneKeepingItStays) {
    // The first sends its file at ten times the rate; the second sends nothing after its hello.
    auto steady = keyed();
    const Json hello{{"t", "hello"}, {"name", "Ровный"}, {"items", {{{"p", "steady.bin"}, {"s", 1 << 20}}}}};
    test::runOn(steady, [&] { return steady->sendLine(hello); });
    ASSERT_EQ(test::runOn(steady, [&] { return steady->recvLine(); }).value("t", ""), "ack");
    std::atomic<bool> stop{false};
    std::thread feeding([&] {
        const auto field = test::sizeField(1 << 20);
        test::runOn(steady, [&] { return steady->sendBlocking(field); });
        const std::vector<std::uint8_t> piece(16 << 10, 's');
        for (int i = 0; i < 64 && !stop; ++i) {
            test::runOn(steady, [&] { return steady->sendBlocking(piece); });
            std::this_thread::sleep_for(20ms);
        }
    });
    auto trickling = keyed();
    ASSERT_EQ(announce(trickling, "Капля"), "ack");
    waitForRunning(2);
    std::this_thread::sleep_for(300ms);  // the trickling one falls behind

    auto newcomer = keyed();
    EXPECT_EQ(announce(newcomer, "Новый"), "ack");
    EXPECT_TRUE(closedByReceiver(trickling));
    EXPECT_TRUE(
        waitStatus("Приём прерван: данные шли медленнее 64 КиБ за 0.5 с, место отдано другому отправителю"));
    feeding.join();
    test::runOn(steady, [&] { return steady->sendLine(Json{{"t", "file_done"}, {"i", 0}}); });
    EXPECT_EQ(test::runOn(steady, [&] { return steady->recvLine(); }).value("t", ""), "file_ok");
    EXPECT_EQ(std::filesystem::file_size(tmp / "save/steady.bin"), 1u << 20);
}

// A small waiting room whose minimum hello rate any connection that sends keeps.
class NetWaitingRoomTest : public NetReceptionsTest {
  protected:
    void adjust(Net::Options& o) override {
        o.maxWaiting = 4;
        o.minHelloProgress = 64u << 10;
    }
};

TEST_F(NetWaitingRoomTest, AFloodPushesOutEmptyConnectionsFirstAndNeverAHelloArrivingAtTheRate) {
    auto slowHello = keyed();  // the oldest occupant, its hello coming in pieces
    auto keyedIdle = keyed();  // past its key line: empty connections go before it
    const std::string head = R"({"t":"hello","kind":"text","name":"Длинный","text":")";
    test::runOn(slowHello, [&] { return slowHello->sendBlocking(test::bytesOf(head)); });
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
    const std::string piece(16 << 10, 'h');
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 4; ++j) flood.push_back(stranger());
        test::runOn(slowHello, [&] { return slowHello->sendBlocking(test::bytesOf(piece)); });
        std::this_thread::sleep_for(20ms);
    }
    const std::string tail = "\"}\n";  // outlives the send, which holds a view of it
    test::runOn(slowHello, [&] { return slowHello->sendBlocking(test::bytesOf(tail)); });
    EXPECT_EQ(test::runOn(slowHello, [&] { return slowHello->recvLine(); }).value("t", ""), "ack");
    EXPECT_TRUE(waitStatus("Текст от Длинный: " + piece.substr(0, 80)));
    EXPECT_TRUE(closedByReceiver(*flood.front()));
    EXPECT_EQ(announce(keyedIdle, "Ждущий"), "ack");
}

TEST_F(NetReceptionsTest, AListenerOnATakenPortSaysWhich) {
    Net::Options o;
    o.saveFolder = tmp / "other";
    o.myId = "bbbbbb";
    o.myName = "Второй";
    o.port = port;
    auto other = Net::make(io.executor(), o);
    std::vector<std::string> seen;
    std::mutex seenLock;
    const bool listening = other->call([&] {
        other->setOnEvent([&](const NetEvent& ev) {
            std::lock_guard guard(seenLock);
            if (auto* s = std::get_if<event::Status>(&ev)) seen.push_back(s->text);
        });
        other->startListener(false);
        return other->hasListener();
    });
    EXPECT_FALSE(listening);
    std::lock_guard guard(seenLock);
    EXPECT_EQ(seen, (std::vector<std::string>{"Ошибка слушателя: порт уже занят: bind"}));
}

}  // namespace
}  // namespace lobbit
