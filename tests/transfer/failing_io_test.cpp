// The n-th read or write of a transfer's connection failing, for every n in turn: the side it
// happens on fails with that error, the other side ends too, and nothing hangs.
#include "connection/errors.hpp"
#include "support/bounded.hpp"
#include "support/loopback.hpp"
#include "support/receiving_net.hpp"
#include "support/temp_dir.hpp"
#include "transfer/receiver.hpp"
#include "transfer/sender.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::error_code kInjected = asio::error::connection_reset;
// Past this many operations a transfer of the files below is surely over.
constexpr int kMaxIo = 200;

asio::awaitable<std::exception_ptr> sending(std::shared_ptr<Conn> conn, std::vector<SendItem> items) {
    try {
        co_await runSend(conn, "bbbbbb", "Отправитель", std::move(items), "", "", false, nullptr);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// A service that lets every reception run and keeps what it reports.
struct RecordingHost : ReceptionHost {
    bool leaveWaiting() override { return true; }
    bool takeSlot() override { return true; }
    void releaseSlot() override {}
    void refusedBusy(const std::string&, const std::string&) override {}
    void started(const std::string&) override {}
    void pace(std::int64_t) override {}
    ReceptionEnd finished() override { return ReceptionEnd::normal; }
    void status(std::string text) override { statuses.push_back(std::move(text)); }
    void row(const TransferInfo&) override {}
    void linkReceived(std::string, std::string) override {}
    void reveal(std::vector<fs::path> items) override { revealed = std::move(items); }

    std::vector<std::string> statuses;
    std::vector<fs::path> revealed;
};

class FailingIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A small file, an empty one and a large one, which takes the pipeline.
        test::writeFile(tmp / "src/small.txt", test::patterned(3000, 1));
        test::writeFile(tmp / "src/empty", "");
        test::writeFile(tmp / "src/large.bin", test::patterned(std::size_t(kLargeFile) + 700000, 2));
        items = expandSend({tmp / "src/small.txt", tmp / "src/empty", tmp / "src/large.bin"});
    }

    // The error a task ended with, or none.
    static void expectInjected(std::exception_ptr e, int n) {
        ASSERT_NE(e, nullptr) << n;
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& s) {
            EXPECT_EQ(s.code(), kInjected) << n << ": " << describe(s);
        } catch (const std::exception& x) {
            ADD_FAILURE() << n << ": " << describe(x);
        }
    }

    test::IoThreads io{4};
    test::TempDir tmp;
    std::vector<SendItem> items;
};

TEST_F(FailingIoTest, EveryOperationOfASendFailingEndsBothSides) {
    auto net = Net::make(io.executor(), test::receiverOptions(tmp / "save"));
    test::EventRecorder rec;
    const std::uint16_t port = test::listen(*net, rec);
    ASSERT_NE(port, 0);
    int n = 1;
    for (; n < kMaxIo; ++n) {
        auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
        conn->c->failIoAt(n, kInjected);
        auto task = asio::co_spawn(conn->c->strand(), sending(conn, items), asio::use_future);
        auto error = test::finish(task, [&] { conn->c->cancel(); });
        // Every reception the failure cut ends as well.
        ASSERT_TRUE(net->waitIdle(20s)) << n;
        if (!error) break;  // past the last operation that matters
        expectInjected(error, n);
    }
    EXPECT_GT(n, 10) << "fewer operations than a transfer of three files takes";
    EXPECT_LT(n, kMaxIo);
    // The send that got through arrived whole; the cut ones left their parts beside it.
    ASSERT_TRUE(rec.waitFor(
        [](const std::vector<NetEvent>& evs) { return std::holds_alternative<event::Reveal>(evs.back()); }));
    const auto saved = rec.of<event::Reveal>().back().items;
    ASSERT_EQ(saved.size(), items.size());
    for (std::size_t k = 0; k < items.size(); ++k)
        EXPECT_TRUE(test::readFile(saved[k]) == test::readFile(items[k].url)) << saved[k];
    net->call([&] {
        net->shutdown();
        return true;
    });
}

TEST_F(FailingIoTest, EveryOperationOfAReceptionFailingEndsBothSides) {
    auto acceptor = test::loopbackAcceptor(io.executor());
    const std::uint16_t port = acceptor.local_endpoint().port();
    const ReceptionSetup setup{tmp / "got", io.executor(), std::chrono::seconds(10), 1u << 20};
    int n = 1;
    std::shared_ptr<RecordingHost> host;
    for (; n < kMaxIo; ++n) {
        auto sender = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
        auto sent = asio::co_spawn(sender->c->strand(), sending(sender, items), asio::use_future);
        auto receiver =
            Conn::make(TcpConnection::accepted(acceptor.accept(asio::make_strand(io.executor()))), "in");
        receiver->c->failIoAt(n, kInjected);
        host = std::make_shared<RecordingHost>();
        auto received =
            asio::co_spawn(receiver->c->strand(), handleIncoming(receiver, setup, host), asio::use_future);
        test::finish(received, [&] { receiver->c->cancel(); });
        test::finish(sent, [&] { sender->c->cancel(); });
        ASSERT_EQ(host->statuses.size(), 1u) << n;
        // Past the last operation that matters the reception succeeds.
        if (host->statuses[0].rfind("Принято от", 0) == 0) break;
        EXPECT_EQ(host->statuses[0], "Приём прерван: " + describe(std::system_error(kInjected))) << n;
    }
    EXPECT_GT(n, 10) << "fewer operations than a reception of three files takes";
    EXPECT_LT(n, kMaxIo);
    ASSERT_EQ(host->revealed.size(), items.size());
    for (std::size_t k = 0; k < items.size(); ++k)
        EXPECT_TRUE(test::readFile(host->revealed[k]) == test::readFile(items[k].url)) << host->revealed[k];
}

}  // namespace
}  // namespace lobbit
