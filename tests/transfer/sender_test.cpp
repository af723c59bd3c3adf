// runSend against receivers that answer wrongly: each way fails the send with its own text, and
// none leaves it waiting.
#include "transfer/sender.hpp"
#include "connection/errors.hpp"
#include "support/bounded.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/wrong_receiver.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

using namespace std::chrono_literals;

class SenderTest : public ::testing::Test {
  protected:
    // Sends `items` to the port; what runSend threw, if anything.
    std::exception_ptr sendTo(std::uint16_t port, const std::vector<SendItem>& items) {
        auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "", {.idle = 500ms});
        auto task = asio::co_spawn(
            conn->c->strand(),
            [](std::shared_ptr<Conn> c, std::vector<SendItem> list) -> asio::awaitable<std::exception_ptr> {
                try {
                    co_await runSend(c, "bbbbbb", "Отправитель", std::move(list), "", "", false, nullptr);
                } catch (...) {
                    co_return std::current_exception();
                }
                co_return nullptr;
            }(conn, items),
            asio::use_future);
        return test::finish(task, [&] { conn->c->cancel(); });
    }

    test::IoThreads io{3};
    test::TempDir tmp;
};

TEST_F(SenderTest, AnAnswerThatIsNotTheOneDueFailsTheSendWithItsText) {
    test::writeFile(tmp / "small.txt", "hello");
    // More than the sockets of both ends hold, so that a receiver that stops reading stops it.
    test::writeFile(tmp / "big.bin", test::patterned(32u << 20));
    struct Case {
        const char* name;
        test::WrongAnswer how;
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"not ack", test::WrongAnswer::otherThanAck, "small.txt", "Получатель отклонил передачу"},
        {"closed for ack", test::WrongAnswer::closeForAck, "small.txt", "Соединение закрыто"},
        {"not file_ok", test::WrongAnswer::otherThanFileOk, "small.txt",
         "Ошибка протокола: нет file_ok для файла 0"},
        {"closed for file_ok", test::WrongAnswer::closeForFileOk, "small.txt", "Соединение закрыто"},
        {"stops reading", test::WrongAnswer::stopReading, "big.bin",
         "устройство перестало отвечать: нет данных слишком долго"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WrongReceiver receiver(io.executor(), c.how);
        auto err = sendTo(receiver.port(), expandSend({tmp / c.file}));
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(describe(err), c.text);
    }
}

}  // namespace
}  // namespace lobbit
