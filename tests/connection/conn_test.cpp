/*
 * Drives Conn over loopback sockets through three stages: plaintext framing, encrypted records and
 * readiness. Operations run as coroutines on the connection's strand, while the test thread waits
 * for their result or plays the other end. A raw peer writes exact bytes, and a record sealer
 * produces what a client would send, so that splits, damage and reordering can be arranged by
 * hand. Both ends have to install keys before the first record and count records in step, since
 * the counter forms the nonce.
 */
#include "connection/conn.hpp"
#include "connection/errors.hpp"
#include "connection/proto_err.hpp"
#include "support/bounded.hpp"
#include "support/loopback.hpp"
#include "support/records.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace lobbit {
namespace {

using namespace std::chrono_literals;
using test::runOn;

// The I/O threads live in this base class, so members of a derived fixture, such as its
// connection, are destroyed before them.
class ConnTest : public ::testing::Test {
  protected:
    test::IoThreads io;

    // Read on the connection's strand, where it moves.
    static asio::awaitable<std::uint64_t> bytesReceived(std::shared_ptr<Conn> conn) {
        // The connection is passed by value, which keeps it alive while the coroutine waits for
        // its turn on the strand.
        co_return conn->bytesReceived();
    }

    // Other exception types pass through and fail the test. If nothing is thrown, the failure is
    // recorded and a placeholder returned, so the caller's comparison fails too instead of reading
    // nothing.
    template <typename F>
    static ProtoErr protoErrOf(F&& f) {
        try {
            f();
        } catch (const ProtoErr& e) {
            return e;
        }
        ADD_FAILURE() << "no ProtoErr thrown";
        return ProtoErr::bad("<none>");
    }
};

// ---- framing in plaintext ------------------------------------------------------------------

TEST_F(ConnTest, LinesAreAssembledWhateverTheReceivesLookLike) {
    const std::string stream = "{\"t\":\"hello\",\"n\":1}\n{\"t\":\"x\"}\n";
    // Every split position of the stream into two sends.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        auto raw = test::acceptedConn(io);
        // The read starts before anything is sent, so it must suspend and resume as bytes arrive.
        auto first = asio::co_spawn(raw->conn->c->strand(), raw->conn->recvLine(), asio::use_future);
        raw->send(std::string_view(stream).substr(0, cut));
        // The reader has taken the first part on its own before the rest is sent.
        while (runOn(raw->conn->c->strand(), bytesReceived(raw->conn)) < cut) std::this_thread::yield();
        raw->send(std::string_view(stream).substr(cut));
        raw->peer.close();  // the second line must come from the buffer, not the transport
        Json a = first.get();
        Json b = runOn(raw->conn, [&] { return raw->conn->recvLine(); });
        EXPECT_EQ(a, (Json{{"t", "hello"}, {"n", 1}})) << cut;
        EXPECT_EQ(b, (Json{{"t", "x"}})) << cut;
    }
}

TEST_F(ConnTest, LinesThatAreNotObjectsOrNotJson) {
    struct Case {
        std::string bytes;
        bool closeAfter;
        const char* expect;  // a ProtoErr description, or "json" for the reader's own error
    };
    // Valid JSON that is not an object is a protocol error, while text that does not parse, the
    // empty line included, surfaces as the parser's own exception.
    const Case cases[] = {
        {"[1,2]\n", false, "Ошибка протокола: JSON не объект"},
        {"42\n", false, "Ошибка протокола: JSON не объект"},
        {"\"s\"\n", false, "Ошибка протокола: JSON не объект"},
        {"\n", false, "json"},
        {"{\"t\":\n", false, "json"},
        {"{\"t\":\"hel", true, "Соединение закрыто"},
        {"", true, "Соединение закрыто"},
    };
    for (const auto& c : cases) {
        auto raw = test::acceptedConn(io);
        raw->send(c.bytes);
        // Without the close an unfinished line would keep the read waiting instead of reporting
        // the end.
        if (c.closeAfter) raw->peer.close();
        try {
            runOn(raw->conn, [&] { return raw->conn->recvLine(); });
            ADD_FAILURE() << c.bytes;
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_STREQ(c.expect, "json") << c.bytes;
            EXPECT_NE(describe(e).find("JSON"), std::string::npos);
        } catch (const ProtoErr& e) {
            EXPECT_EQ(e.description(), c.expect) << c.bytes;
        }
    }
}

TEST_F(ConnTest, CarriageReturnBeforeLineFeedIsWhitespace) {
    auto raw = test::acceptedConn(io);
    // JSON counts a carriage return as whitespace, so the line parses with it in place.
    raw->send("{\"a\":true}\r\n");
    EXPECT_EQ(runOn(raw->conn, [&] { return raw->conn->recvLine(); }), (Json{{"a", true}}));
}

TEST_F(ConnTest, ExactRunsAndSizesShareTheStreamWithLines) {
    auto raw = test::acceptedConn(io);
    // Big-endian: 0x000493E0 = 4 * 65536 + 37856 = 300000.
    const std::uint8_t size[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x93, 0xE0};
    raw->send(std::span<const std::uint8_t>(size));
    raw->send("abc{\"t\":\"file_done\"}\n");
    raw->peer.close();
    auto& conn = raw->conn;
    // The reads must follow the layout of the stream: 8 bytes of size, 3 raw bytes, then a line.
    // What was sent before the close remains readable.
    EXPECT_EQ(runOn(conn, [&] { return conn->recvUInt64(); }), 300000u);
    EXPECT_EQ(runOn(conn, [&] { return conn->recvExactly(3); }), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(runOn(conn, [&] { return conn->recvLine(); })["t"], "file_done");
    // Zero bytes come at once, even from a connection that has ended.
    EXPECT_TRUE(runOn(conn, [&] { return conn->recvExactly(0); }).empty());
    EXPECT_EQ(protoErrOf([&] { runOn(conn, [&] { return conn->recvExactly(1); }); }), ProtoErr::closed());
}

// Both ends with keys installed, as after the key exchange.
test::ConnPair keyedPair(test::IoThreads& io) {
    // The same secret goes to both ends; the flag selects the role, true for the client, so that
    // one end's sending key is the other's receiving key.
    auto pair = test::connectedPair(io);
    std::vector<std::uint8_t> secret(32, 1);
    pair.client->enableCrypto(secret, true);
    pair.server->enableCrypto(secret, false);
    return pair;
}

TEST_F(ConnTest, OverlongLineFailsInsteadOfGrowingForever) {
    auto pair = keyedPair(io);
    auto feeder = asio::co_spawn(
        pair.client->c->strand(),
        [&]() -> asio::awaitable<void> {
            // There is no line feed in 70 chunks of 1 MiB, so the 64 MiB bound is passed before
            // the data runs out.
            std::vector<std::uint8_t> chunk(1 << 20, 'x');
            for (int i = 0; i < 70; ++i) co_await pair.client->sendBlocking(chunk);
        },
        asio::use_future);
    auto err = protoErrOf([&] { runOn(pair.server, [&] { return pair.server->recvLine(); }); });
    EXPECT_EQ(err, ProtoErr::bad("строка длиннее 64 МиБ"));
    // The reader has stopped, so the feeder may be stuck on full socket buffers. Cancelling
    // releases it, and the get below waits until the coroutine no longer uses pair.
    pair.server->c->cancel();
    try {
        feeder.get();  // may or may not have got everything out before the close
    } catch (const std::exception&) {
    }
}

TEST_F(ConnTest, PlaintextLinesAreShortBeforeTheKeyExchange) {
    auto raw = test::acceptedConn(io);
    // No keys are installed here, so the much smaller plaintext bound applies: 5000 bytes without
    // a line feed exceed it.
    raw->send(std::string(5000, ' '));
    EXPECT_EQ(protoErrOf([&] { runOn(raw->conn, [&] { return raw->conn->recvLine(); }); }),
              ProtoErr::bad("строка ключа слишком длинная"));
}

TEST_F(ConnTest, LongLineUnderTheBoundIsRead) {
    auto pair = keyedPair(io);
    std::string big = "{\"p\":\"" + std::string(20 << 20, 'a') + "\"}\n";
    // Sending has to overlap with reading, because 20 MiB may not fit in the socket buffers. The
    // coroutine borrows big, which therefore must stay alive until feeder.get() returns.
    auto feeder = asio::co_spawn(
        pair.client->c->strand(),
        pair.client->sendBlocking({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}),
        asio::use_future);
    Json j = runOn(pair.server, [&] { return pair.server->recvLine(); });
    feeder.get();
    // get_ref looks at the string in place instead of copying 20 MiB.
    EXPECT_EQ(j["p"].get_ref<const std::string&>().size(), std::size_t{20 << 20});
}

// A read or a send that makes no progress, against a peer that neither sends nor reads.
asio::awaitable<void> stall(std::shared_ptr<Conn> conn, bool send) {
    // With send false, the coroutine waits for a line the peer does not send.
    if (!send) {
        co_await conn->recvLine();
        co_return;
    }
    // More than the socket buffers of both ends hold.
    const std::vector<std::uint8_t> block(32u << 20, 'b');
    co_await conn->sendBlocking(block);
}

TEST_F(ConnTest, ReadOrSendWithNoProgressForTheIdleLimitFails) {
    for (const bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "read");
        auto raw = test::acceptedConn(io, {.idle = 200ms});
        auto task = asio::co_spawn(raw->conn->c->strand(), stall(raw->conn, send), asio::use_future);
        try {
            // The cancelling callback gives finish a way to end an operation that does not stop by
            // itself.
            test::finish(task, [&] { raw->conn->c->cancel(); });
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::idleTimeout));
            EXPECT_EQ(describe(e), "устройство перестало отвечать: нет данных слишком долго");
        }
        // Hitting the idle limit cancels the whole connection, not just the operation that waited.
        EXPECT_TRUE(raw->conn->c->cancelled());
    }
}

// ---- records -------------------------------------------------------------------------------

// A link slower than one record per idle period: every record comes in pieces, each within the
// limit of the last, so the transfer lives although no record is whole within the limit.
TEST_F(ConnTest, BytesWithinARecordKeepASlowTransferAlive) {
    // Pieces come well within the limit of one another; a record or a block takes longer.
    constexpr auto kIdle = 400ms;
    // A record cut into ten pieces spans nine gaps, 540 ms, which exceeds the 400 ms limit, while
    // one gap stays far below it.
    constexpr auto kGap = 60ms;
    const std::vector<std::uint8_t> secret(32, 0x42);
    for (const bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "read");
        auto raw = test::acceptedConn(io, {.idle = kIdle});
        raw->conn->enableCrypto(secret, false);
        if (!send) {
            // The connection under test is the accepting side, so it expects records sealed with
            // the client-to-server key.
            test::RecordSealer peer(Conn::hkdf(secret, "lobbit-c2s"));
            const std::string data(std::size_t(kLargeFile), 'd');
            std::thread sender([&] {
                try {
                    for (const auto& rec : peer.fileRecords(data)) {
                        // Rounding up with + 1 gives at most ten pieces: 1000 bytes make nine of
                        // 101 and one of 91.
                        const std::size_t piece = rec.size() / 10 + 1;
                        for (std::size_t at = 0; at < rec.size(); at += piece) {
                            raw->send(std::span<const std::uint8_t>(rec).subspan(
                                at, std::min(rec.size() - at, piece)));
                            std::this_thread::sleep_for(kGap);
                        }
                    }
                } catch (const std::exception&) {  // the receiver gave up: its read says why
                }
            });
            FILE* sink = std::tmpfile();
            EXPECT_NO_THROW(
                runOn(raw->conn, [&] { return raw->conn->recvToFile(fileno(sink), kLargeFile, nullptr); }));
            std::fclose(sink);
            // If the read failed early, the sender may still be writing. Cancelling first keeps
            // the join from waiting on it.
            raw->conn->c->cancel();
            sender.join();
        } else {
            // Small socket buffers at both ends and a reader taking 32 KiB at a time.
            const int small = 16 << 10;
            ::setsockopt(raw->peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(raw->conn->c->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            // Atomic because the reader thread polls it while the test thread sets it.
            std::atomic<bool> done{false};
            std::thread reader([&] {
                std::vector<std::uint8_t> chunk(32 << 10);
                while (!done) {
                    std::error_code ec;
                    raw->peer.read_some(asio::buffer(chunk), ec);
                    if (ec) break;
                    std::this_thread::sleep_for(kGap);
                }
            });
            // At 32 KiB per 60 ms, 1 MiB takes 32 reads or about 1.9 s, less what the sockets
            // hold, so the block outlasts the idle limit several times over.
            const std::vector<std::uint8_t> block(1u << 20, 'b');
            EXPECT_NO_THROW(runOn(raw->conn, [&] { return raw->conn->sendBlocking(block); }));
            done = true;
            raw->conn->c->cancel();
            ::shutdown(raw->peer.native_handle(), SHUT_RDWR);  // wakes the reader; closed after it
            reader.join();
        }
    }
}

// The accepting side with keys from a fixed secret; the raw peer plays the client.
class RecordTest : public ConnTest {
  protected:
    // Tests also call this between table rows. Replacing the connection and the sealer together
    // puts both record counters back to 0; renewing just one would make every nonce disagree.
    void SetUp() override {
        raw = test::acceptedConn(io);
        raw->conn->enableCrypto(secret, false);
        peer.emplace(c2s);
    }
    // Turns either outcome into a string, so a table can list lines and errors side by side.
    // dump() writes compact JSON without spaces.
    std::string readLineOrError() {
        try {
            return runOn(raw->conn, [&] { return raw->conn->recvLine(); }).dump();
        } catch (const ProtoErr& e) {
            return e.description();
        }
    }

    // Declared before the two keys because their initialisers read it.
    std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 0x42);
    crypto::Key c2s = Conn::hkdf(secret, "lobbit-c2s");
    crypto::Key s2c = Conn::hkdf(secret, "lobbit-s2c");
    std::unique_ptr<test::RawPeer> raw;
    std::optional<test::RecordSealer> peer;  // the raw peer's records, counted from 0
};

TEST_F(RecordTest, SentBlockIsOneRecordOfNPlus20Bytes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{524288}}) {
        std::vector<std::uint8_t> block(n);
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
        // Taken before the send, which advances it: this is the number the record is sealed under.
        const std::uint64_t counter = raw->conn->sendCounter();
        runOn(raw->conn, [&] { return raw->conn->sendBlocking(block); });
        auto header = raw->read(4);
        std::uint32_t len = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        // The length field counts the ciphertext and the 16-byte tag but not its own 4 bytes,
        // hence n + 20 on the wire. An empty block still makes a 20-byte record.
        ASSERT_EQ(len, n + 16);
        auto body = raw->read(len);
        std::vector<std::uint8_t> plain(n);
        crypto::Aead aead(s2c);
        // The tag follows the ciphertext, at offset n. The accepting side seals with the
        // server-to-client key.
        ASSERT_TRUE(aead.open(Conn::nonce(counter), std::span(body).first(n), body.data() + n, plain.data()));
        EXPECT_EQ(plain, block);
    }
}

TEST_F(RecordTest, RecordsAreOpenedInOrderAcrossAnySplit) {
    // The second line begins in the first record and ends in the next, so lines are independent of
    // record boundaries.
    auto a = peer->record("{\"t\":\"a\"}\n{\"t\":");
    auto b = peer->record("\"b\"}\n");
    std::vector<std::uint8_t> both(a);
    both.insert(both.end(), b.begin(), b.end());
    // Byte by byte: every record boundary and length field split.
    for (std::uint8_t byte : both) raw->send(std::span<const std::uint8_t>(&byte, 1));
    EXPECT_EQ(readLineOrError(), R"({"t":"a"})");
    EXPECT_EQ(readLineOrError(), R"({"t":"b"})");
}

TEST_F(RecordTest, ALongRecordCarriesItsLineAndWhatFollows) {
    // Long enough to be opened in place; a damaged one must fail all the same.
    const std::string text(5u << 20, 'l');
    // One record holds a long line, a complete short one and the start of a third, which the
    // second record finishes.
    const std::string line = "{\"t\":\"" + text + "\"}\n{\"t\":\"next\"}\n{\"t\":";
    struct Case {
        const char* name;
        bool damaged;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"whole", false, {R"({"t":")" + text + R"("})", R"({"t":"next"})", R"({"t":"last"})"}},
        {"damaged", true, {"Ошибка протокола: расшифровка не удалась"}},
    };
    for (const auto& c : cases) {
        SetUp();
        auto first = peer->record(line);
        // The 4 skips the length field; the flipped bit lies in the middle of the ciphertext.
        if (c.damaged) first[4 + line.size() / 2] ^= 1;
        auto second = peer->record("\"last\"}\n");
        // More than the socket buffers hold: sent while the lines are read.
        std::thread sender([&] {
            try {
                raw->send(std::span<const std::uint8_t>(first));
                raw->send(std::span<const std::uint8_t>(second));
            } catch (const std::exception&) {
            }
        });
        for (const auto& want : c.expect) EXPECT_EQ(readLineOrError(), want) << c.name;
        // In the damaged case reading stops after the error, and the sender may be blocked with
        // data left. Cancelling lets it end.
        raw->conn->c->cancel();
        sender.join();
    }
}

TEST_F(RecordTest, DamagedReplayedSwappedOrMiskeyedRecordsFail) {
    const std::string failed = "Ошибка протокола: расшифровка не удалась";
    // Sealed under counters 0 and 1. The secret is fixed, so these records stay valid for every
    // fresh connection made in the loop below.
    auto good0 = peer->record("{\"t\":\"a\"}\n");
    auto good1 = peer->record("{\"t\":\"b\"}\n");
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> records;
        std::vector<std::string> expect;
    };
    // A replayed record 0 is opened as number 1, and a swapped record 1 as number 0; both fail on
    // the nonce. A length of 15 cannot hold even the 16-byte tag.
    std::vector<Case> cases = {
        {"replayed", {good0, good0}, {R"({"t":"a"})", failed}},
        {"swapped", {good1, good0}, {failed}},
        {"wrong direction key", {test::RecordSealer(s2c).record("{\"t\":\"a\"}\n")}, {failed}},
        {"body shorter than tag",
         {{0, 0, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
         {failed}},
    };
    // Covers ciphertext and tag, leaving out the length field. The 10-byte line gives 26 bytes or
    // 208 bits, so 30 cases; a step of 7 reaches every bit position, for example bit 14 is bit 6
    // of the second byte.
    for (std::size_t bit = 0; bit < (good0.size() - 4) * 8; bit += 7) {
        auto flipped = good0;
        flipped[4 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        cases.push_back({"flipped bit", {flipped}, {failed}});
    }
    for (const auto& c : cases) {
        SetUp();
        for (const auto& r : c.records) raw->send(std::span<const std::uint8_t>(r));
        for (const auto& want : c.expect) EXPECT_EQ(readLineOrError(), want) << c.name;
    }
}

TEST_F(RecordTest, OversizedLengthFailsWithoutWaitingForTheBody) {
    // Announces almost 4 GiB and supplies one byte, so the error has to come from the length
    // alone.
    const std::uint8_t header[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    raw->send(std::span<const std::uint8_t>(header));
    std::string got = readLineOrError();
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(got.rfind("Ошибка протокола: запись длиннее допустимого", 0), 0u) << got;
}

TEST_F(RecordTest, PlaintextAfterTheSwitchIsNeverAccepted) {
    // After the switch the opening bytes 7B 22 74 22 stand where a record length belongs, about 2
    // billion.
    raw->send("{\"t\":\"hello\"}\n");
    EXPECT_NE(readLineOrError(), R"({"t":"hello"})");
}

TEST_F(RecordTest, CounterAtTheEndRefusesToSealInsteadOfReusingANonce) {
    // Incrementing past UINT64_MAX would wrap to 0 and repeat a nonce under the same key.
    raw->conn->setCountersForTest(UINT64_MAX, 0);
    auto err = protoErrOf([&] { runOn(raw->conn, [&] { return raw->conn->sendLine(Json{{"t", "x"}}); }); });
    EXPECT_EQ(err.kind(), ProtoErr::Kind::bad);
}

// ---- readiness -----------------------------------------------------------------------------

TEST_F(ConnTest, WaitReadyAfterReadyReturnsAtOnce) {
    auto pair = test::connectedPair(io);
    // The second wait must return from remembered state, since no further connection event comes.
    runOn(pair.client, [&] { return pair.client->waitReady(); });
    runOn(pair.client, [&] { return pair.client->waitReady(); });
}

TEST_F(ConnTest, WaitReadyAfterFailureThrowsTheStoredErrorEveryTime) {
    std::uint16_t port;
    {
        auto acceptor = test::loopbackAcceptor(io.executor());
        port = acceptor.local_endpoint().port();
    }  // closed again: nothing listens there
    auto conn = Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", port), "");
    conn->start();
    // The second round gets the stored error, as the connection attempt has already ended.
    for (int i = 0; i < 2; ++i) {
        try {
            runOn(conn, [&] { return conn->waitReady(); });
            FAIL();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ECONNREFUSED);
            EXPECT_EQ(describe(e), "соединение отклонено");
        }
    }
}

// A connection whose addresses never arrive stays in "preparing" for as long as we like.
std::shared_ptr<TcpConnection> neverResolving(asio::any_io_executor ex) {
    // The resolver sleeps for an hour, so no address is ever tried in a test's lifetime. The
    // executor is captured by value because the coroutine outlasts this call.
    return TcpConnection::toResolved(ex, [ex]() -> asio::awaitable<std::vector<asio::ip::tcp::endpoint>> {
        asio::steady_timer forever(ex, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return std::vector<asio::ip::tcp::endpoint>{};
    });
}

TEST_F(ConnTest, CancelledWaitEndsClosedAndCancelsTheConnection) {
    auto conn = Conn::make(neverResolving(io.executor()), "");
    conn->start();
    asio::cancellation_signal signal;
    // The slot ties the signal to this one wait. Emitting it goes through the strand because a
    // cancellation signal is not thread-safe.
    auto result = asio::co_spawn(conn->c->strand(), conn->waitReady(),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // The strand runs the wait up to its first suspension before the cancellation.
    asio::post(conn->c->strand(), [&] { signal.emit(asio::cancellation_type::terminal); });
    // The caller sees the connection's own closed error, not the operation_aborted of the
    // interrupted wait.
    EXPECT_EQ(protoErrOf([&] { result.get(); }), ProtoErr::closed());
    EXPECT_TRUE(conn->c->cancelled());
    // Later waits fail at once with the same error.
    EXPECT_EQ(protoErrOf([&] { runOn(conn, [&] { return conn->waitReady(); }); }), ProtoErr::closed());
}

TEST_F(ConnTest, CancelWhileWaitingWakesTheWaiterClosed) {
    auto conn = Conn::make(neverResolving(io.executor()), "");
    conn->start();
    auto result = asio::co_spawn(conn->c->strand(), conn->waitReady(), asio::use_future);
    // Here the connection is cancelled rather than the wait, and the waiter must still be woken.
    conn->c->cancel();  // reaches the strand after the wait has begun
    EXPECT_EQ(protoErrOf([&] { result.get(); }), ProtoErr::closed());
}

TEST_F(ConnTest, TheConnectLimitEndsWithTheConnecting) {
    auto pair = test::connectedPair(io, {.connect = 100ms});
    // Three times the connect limit: a timer left running after the connection was made would have
    // cancelled it by now.
    std::this_thread::sleep_for(300ms);
    runOn(pair.client, [&] { return pair.client->sendLine(Json{{"t", "still"}}); });
    EXPECT_EQ(runOn(pair.server, [&] { return pair.server->recvLine(); })["t"], "still");
    EXPECT_FALSE(pair.client->c->cancelled());
}

TEST_F(ConnTest, ConnectingGivesUpAfterTheConnectLimit) {
    auto conn = Conn::make(neverResolving(io.executor()), "", {.connect = 150ms});
    conn->start();
    try {
        runOn(conn, [&] { return conn->waitReady(); });
        FAIL();
    } catch (const std::system_error& e) {
        // Without a limit this wait would last as long as the resolver sleeps.
        EXPECT_EQ(e.code(), make_error_code(Errc::connectTimeout));
    }
}

}  // namespace
}  // namespace lobbit
