// The n-th read or write of a transfer's connection failing, for every n in turn: the side it
// happens on fails with that error, the other side ends too, and nothing hangs.
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "discovery/net.hpp"
#include "support/bounded.hpp"
#include "support/event_recorder.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "transfer/messages.hpp"
#include "transfer/save_folder.hpp"
#include "transfer/sender.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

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

// What a receiver does with a transfer of files, step by step, saving file k as `k` in `folder`.
asio::awaitable<std::exception_ptr> receiving(std::shared_ptr<Conn> conn, fs::path folder) {
    try {
        conn->start();
        co_await conn->waitReady();
        if (!co_await KeyEx::asServer(*conn)) throw ProtoErr::bad("no key line");
        const msg::Hello hello = co_await msg::recvHello(*conn, conn->c->strand());
        co_await conn->sendLine(msg::ack());
        for (std::size_t k = 0; k < hello.files.size(); ++k) {
            const std::int64_t size = msg::checkedSize(co_await conn->recvUInt64());
            UniqueFd fd(
                ::open((folder / std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            co_await conn->recvToFile(fd.get(), size, nullptr);
            if (!msg::isType(co_await conn->recvLine(), msg::kFileDone)) throw ProtoErr::bad("no file_done");
            co_await conn->sendLine(msg::fileOk(std::int64_t(k)));
        }
        co_await conn->recvLine();  // "all_done"
        co_await conn->sendLine(msg::bye());
    } catch (...) {
        conn->c->cancel();
        co_return std::current_exception();
    }
    conn->c->cancel();
    co_return nullptr;
}

class FailingIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A small file, an empty one and a large one, which takes the pipeline.
        test::writeFile(tmp / "src/small.txt", test::patterned(3000, 1));
        test::writeFile(tmp / "src/empty", "");
        test::writeFile(tmp / "src/large.bin", test::patterned(std::size_t(kLargeFile) + 700000, 2));
        items = expandSend({tmp / "src/small.txt", tmp / "src/empty", tmp / "src/large.bin"});
        fs::create_directories(tmp / "got");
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
    Net::Options options;
    options.saveFolder = tmp / "save";
    options.myId = "aaaaaa";
    options.myName = "Приёмник";
    auto net = Net::make(io.executor(), options);
    test::EventRecorder rec;
    const std::uint16_t port = net->call([&] {
        net->setOnEvent([&](const NetEvent& ev) { rec(ev); });
        net->startListener(false);
        return net->myPort().value_or(0);
    });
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
    int n = 1;
    for (; n < kMaxIo; ++n) {
        auto sender = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
        auto sent = asio::co_spawn(sender->c->strand(), sending(sender, items), asio::use_future);
        auto receiver =
            Conn::make(TcpConnection::accepted(acceptor.accept(asio::make_strand(io.executor()))), "in");
        receiver->c->failIoAt(n, kInjected);
        auto received =
            asio::co_spawn(receiver->c->strand(), receiving(receiver, tmp / "got"), asio::use_future);
        auto error = test::finish(received, [&] { receiver->c->cancel(); });
        test::finish(sent, [&] { sender->c->cancel(); });
        if (!error) break;
        expectInjected(error, n);
    }
    EXPECT_GT(n, 10) << "fewer operations than a reception of three files takes";
    EXPECT_LT(n, kMaxIo);
    for (std::size_t k = 0; k < items.size(); ++k)
        EXPECT_TRUE(test::readFile(tmp / "got" / std::to_string(k)) == test::readFile(items[k].url)) << k;
}

}  // namespace
}  // namespace lobbit
