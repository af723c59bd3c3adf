// Record-layer throughput: the same bytes through a pair of Conns over loopback with keys
// installed, in plaintext over the same kind of socket pair, and through a bare AES-256-GCM
// seal-and-open loop. Prints MB/s for each and the ratios.
#include "connection/conn.hpp"
#include "runtime.hpp"
#include "support/loopback.hpp"

#include <cstdio>
#include <cstring>

using namespace lobbit;
using Clock = std::chrono::steady_clock;

namespace {

// The unit of both loops. The totals are whole multiples of it, 128 blocks for 64 MiB and 2048 for
// 1 GiB; another size could send more bytes than the rate is computed from.
constexpr std::size_t kBlock = 524288;

// Client and server on two threads of their own, as two processes would be.
test::ConnPair pairOn(Runtime& rt) {
    // The acceptor listens before the client starts to connect, and the accept then blocks this
    // thread until the connection arrives. The client's readiness is awaited last, so the pair is
    // usable on return.
    auto acceptor = test::loopbackAcceptor(rt.executor());
    test::ConnPair pair;
    pair.client = Conn::make(
        TcpConnection::toHost(rt.nextExecutor(), "127.0.0.1", acceptor.local_endpoint().port()), "");
    pair.client->start();
    auto socket = acceptor.accept(Strand(asio::make_strand(rt.nextExecutor())));
    pair.server = Conn::make(TcpConnection::accepted(std::move(socket)), "in");
    pair.server->start();
    test::runOn(pair.client, [&] { return pair.client->waitReady(); });
    return pair;
}

// Returns MB/s as the receiver sees it: the clock stops when the last byte has been taken out of
// its buffer, not when the sender is done.
double streamThrough(Runtime& io, std::uint64_t total, bool encrypted) {
    auto pair = pairOn(io);
    if (encrypted) {
        std::vector<std::uint8_t> secret(32, 1);
        // Both ends get the same secret but opposite flags, and before any data flows, so that no
        // block crosses in plaintext.
        pair.client->enableCrypto(secret, true);
        pair.server->enableCrypto(secret, false);
    }
    std::vector<std::uint8_t> block(kBlock, 0x5a);
    auto start = Clock::now();
    // The coroutines use this function's locals by reference, so both futures must be collected
    // before it returns.
    auto sender = asio::co_spawn(
        pair.client->c->strand(),
        [&]() -> asio::awaitable<void> {
            for (std::uint64_t sent = 0; sent < total; sent += kBlock)
                co_await pair.client->sendBlocking(block);
        },
        asio::use_future);
    auto receiver = asio::co_spawn(
        pair.server->c->strand(),
        [&]() -> asio::awaitable<void> {
            std::uint64_t got = 0;
            while (got < total) {
                co_await pair.server->pull();
                got += pair.server->buffer().size();
                // Everything received is dropped at once. This measures the transport alone and
                // keeps the buffer from growing.
                pair.server->buffer().consume(pair.server->buffer().size());
            }
        },
        asio::use_future);
    sender.get();
    receiver.get();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    pair.client->c->cancel();
    pair.server->c->cancel();
    // Decimal megabytes: 1 GiB in half a second is about 2147 MB/s.
    return static_cast<double>(total) / secs / 1e6;
}

// Seals and opens each block in turn on a single thread, so the rate covers both halves of the
// work together.
double bareCrypto(std::uint64_t total) {
    crypto::Aead aead(crypto::Key{});
    std::vector<std::uint8_t> plain(kBlock, 0x5a), sealed(kBlock), opened(kBlock);
    std::uint8_t tag[16];
    auto start = Clock::now();
    std::uint64_t counter = 0;
    for (std::uint64_t done = 0; done < total; done += kBlock, ++counter) {
        // The counter gives each block its own nonce, which GCM requires under one key. Opening
        // must use the same nonce and tag, or the check fails and the program aborts.
        aead.seal(Conn::nonce(counter), plain, sealed.data(), tag);
        if (!aead.open(Conn::nonce(counter), sealed, tag, opened.data())) std::abort();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::uint64_t total = quick ? (64ull << 20) : (1ull << 30);
    Runtime io(2);
    // Best of three, the three kinds taking turns: the machine's other load comes and goes.
    double plain = 0, enc = 0, bare = 0;
    for (int round = 0; round < (quick ? 1 : 3); ++round) {
        plain = std::max(plain, streamThrough(io, total, false));
        enc = std::max(enc, streamThrough(io, total, true));
        bare = std::max(bare, bareCrypto(total));
    }
    std::printf("bytes streamed:            %llu in blocks of %zu\n", static_cast<unsigned long long>(total),
                kBlock);
    std::printf("encrypted Conn pair:       %8.0f MB/s\n", enc);
    std::printf("plaintext Conn pair:       %8.0f MB/s\n", plain);
    std::printf("bare AES-256-GCM seal+open:%8.0f MB/s\n", bare);
    std::printf("encrypted / plaintext:     %8.2f\n", enc / plain);
    std::printf("encrypted / bare crypto:   %8.2f\n", enc / bare);
    // The encrypted pair is held against whichever baseline limits it more: with 4000 plain, 2000
    // bare and 1700 encrypted, the ratio is 0.85. The verdict is only printed and does not change
    // the exit code.
    double slower = std::min(plain, bare);
    std::printf("encrypted / slower baseline: %.2f (target >= 0.80) %s\n", enc / slower,
                enc / slower >= 0.8 ? "OK" : "BELOW");
    return 0;
}
