// Real loopback sockets and an io_context with worker threads for tests.
#pragma once

#include "connection/conn.hpp"

#include <asio.hpp>

#include <future>
#include <thread>

namespace lobbit::test {

// An io_context run by a few threads for the lifetime of a test.
class IoThreads {
  public:
    explicit IoThreads(int threads = 2) : work_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~IoThreads() { stop(); }
    // Ends every handler before the objects they point at go.
    void stop() {
        work_.reset();
        io.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    asio::any_io_executor executor() { return io.get_executor(); }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Runs a coroutine on `strand` and waits for its result (rethrowing its exception).
template <typename T>
T runOn(const Strand& strand, asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
}

template <typename F>
auto runOn(const std::shared_ptr<Conn>& conn, F&& make) {
    return runOn(conn->c->strand(), make());
}

// A Conn on the accepting side and a plain blocking socket as its peer.
struct RawPeer {
    std::shared_ptr<Conn> conn;
    asio::io_context peerIo;
    asio::ip::tcp::socket peer{peerIo};

    void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }
    void send(std::span<const std::uint8_t> bytes) {
        asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
    }
    std::vector<std::uint8_t> read(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        asio::read(peer, asio::buffer(out));
        return out;
    }
    std::string readLine() {
        std::string line;
        char ch;
        while (asio::read(peer, asio::buffer(&ch, 1)) == 1 && ch != '\n') line += ch;
        return line;
    }
};

inline asio::ip::tcp::acceptor loopbackAcceptor(asio::any_io_executor ex) {
    return asio::ip::tcp::acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
}

// The accepting side under test, started; the peer is connected and blocking.
inline std::unique_ptr<RawPeer> acceptedConn(IoThreads& io, Conn::Timeouts timeouts = {}) {
    auto acceptor = loopbackAcceptor(io.executor());
    auto raw = std::make_unique<RawPeer>();
    raw->peer.connect(acceptor.local_endpoint());
    raw->peer.set_option(asio::ip::tcp::no_delay(true));
    Strand strand = asio::make_strand(io.executor());
    auto socket = acceptor.accept(strand);
    raw->conn = Conn::make(TcpConnection::accepted(std::move(socket)), "in", timeouts);
    raw->conn->start();
    return raw;
}

// Both ends are Conns: a client connecting to 127.0.0.1 and the accepted server.
struct ConnPair {
    std::shared_ptr<Conn> client;
    std::shared_ptr<Conn> server;
};

// Both ends get the same timeouts.
inline ConnPair connectedPair(IoThreads& io, Conn::Timeouts timeouts = {}) {
    auto acceptor = loopbackAcceptor(io.executor());
    ConnPair pair;
    pair.client = Conn::make(
        TcpConnection::toHost(io.executor(), "127.0.0.1", acceptor.local_endpoint().port()), "", timeouts);
    pair.client->start();
    Strand strand = asio::make_strand(io.executor());
    auto socket = acceptor.accept(strand);
    pair.server = Conn::make(TcpConnection::accepted(std::move(socket)), "in", timeouts);
    pair.server->start();
    runOn(pair.client, [&] { return pair.client->waitReady(); });
    return pair;
}

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace lobbit::test
