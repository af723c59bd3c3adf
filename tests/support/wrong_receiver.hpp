// A receiver that answers a sender wrongly, on a loopback port of its own: it exchanges keys and
// reads the hello as ours does, then answers something other than "ack" or "file_ok", closes
// instead, or stops reading. It serves one connection; the test peer offers it to whole
// programs, the sender's tests use it in process.
#pragma once

#include "connection/conn.hpp"
#include "connection/key_ex.hpp"
#include "transfer/messages.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <optional>
#include <string_view>

namespace lobbit::test {

enum class WrongAnswer {
    otherThanAck,     // {"t":"nope"} instead of "ack"
    closeForAck,      // closes where "ack" belongs
    otherThanFileOk,  // {"t":"nope"} instead of the first "file_ok"
    closeForFileOk,   // closes where the first "file_ok" belongs
    stopReading,      // "ack", then nothing is read any more
};

inline std::optional<WrongAnswer> wrongAnswerNamed(std::string_view name) {
    if (name == "not-ack") return WrongAnswer::otherThanAck;
    if (name == "close-for-ack") return WrongAnswer::closeForAck;
    if (name == "not-file-ok") return WrongAnswer::otherThanFileOk;
    if (name == "close-for-file-ok") return WrongAnswer::closeForFileOk;
    if (name == "stop-reading") return WrongAnswer::stopReading;
    return std::nullopt;
}

class WrongReceiver {
  public:
    WrongReceiver(asio::any_io_executor ex, WrongAnswer how)
        : how_(how),
          strand_(asio::make_strand(ex)),
          acceptor_(strand_, {asio::ip::make_address("127.0.0.1"), 0}) {
        done_ = asio::co_spawn(strand_, serve(), asio::use_future);
    }
    ~WrongReceiver() {
        std::promise<void> closed;
        asio::post(strand_, [&] {
            acceptor_.close();
            if (conn_) conn_->c->cancel();
            closed.set_value();
        });
        closed.get_future().wait();
        done_.wait();
    }
    std::uint16_t port() const { return port_; }
    // Until the connection is served; rethrows what went wrong on this side.
    void wait() { done_.get(); }

  private:
    // Not built in the coroutine: GCC 12 mishandles braced Json there.
    static Json nope() { return Json{{"t", "nope"}}; }

    // Takes whatever comes until the sender closes.
    static asio::awaitable<void> drain(Conn& conn) {
        try {
            for (;;) {
                co_await conn.pull();
                conn.buffer().clear();
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> serve() {
        auto socket = co_await acceptor_.async_accept(asio::make_strand(strand_.get_inner_executor()),
                                                      asio::use_awaitable);
        // Held until the end of the test, so that the one that stops reading stays open.
        conn_ = Conn::make(TcpConnection::accepted(std::move(socket)), "in");
        co_await asio::co_spawn(conn_->c->strand(), answer(conn_, how_), asio::use_awaitable);
    }

    // On the connection's strand, as every operation of a Conn.
    static asio::awaitable<void> answer(std::shared_ptr<Conn> conn, WrongAnswer how) {
        conn->start();
        co_await conn->waitReady();
        if (!co_await KeyEx::asServer(*conn)) co_return;
        co_await conn->recvLine();  // the hello
        if (how == WrongAnswer::closeForAck) {
            conn->c->cancel();
            co_return;
        }
        if (how == WrongAnswer::otherThanAck) {
            co_await conn->sendLine(nope());
            co_await drain(*conn);
            co_return;
        }
        co_await conn->sendLine(msg::ack());
        if (how == WrongAnswer::stopReading) co_return;
        const std::uint64_t size = co_await conn->recvUInt64();
        co_await conn->recvExactly(size);
        co_await conn->recvLine();  // "file_done"
        if (how == WrongAnswer::closeForFileOk) {
            conn->c->cancel();
            co_return;
        }
        co_await conn->sendLine(nope());
        co_await drain(*conn);
    }

    const WrongAnswer how_;
    Strand strand_;
    asio::ip::tcp::acceptor acceptor_;
    const std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<Conn> conn_;  // on strand_
    std::future<void> done_;
};

}  // namespace lobbit::test
