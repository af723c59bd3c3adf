/*
 * Runs the key exchange over loopback, first between two real connections and then against a raw
 * peer that writes its bytes by hand. The client sends its key line first, the server answers with
 * its own, and both derive one key per direction from the shared secret, after which lines travel
 * as encrypted records. The failure cases separate two outcomes on the server: a first line that
 * is no key message makes it return false, while a key message with an unusable key throws. A side
 * that has to wait for the other is spawned with a future, so that the test thread can play or
 * drive the other end.
 */
#include "connection/key_ex.hpp"
#include "connection/errors.hpp"
#include "connection/proto_err.hpp"
#include "support/loopback.hpp"
#include "support/records.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

using test::runOn;

// The fixture's threads outlive the connections, which are locals of the test bodies and so are
// destroyed first.
class KeyExTest : public ::testing::Test {
  protected:
    test::IoThreads io;
};

TEST_F(KeyExTest, BothSidesAgreeAndTalkInRecords) {
    auto pair = test::connectedPair(io);
    // The server waits for the client's key line, so it has to run in the background; running it
    // to its end before starting the client would never return.
    auto server = asio::co_spawn(pair.server->c->strand(), KeyEx::asServer(*pair.server), asio::use_future);
    runOn(pair.client, [&] { return KeyEx::asClient(*pair.client); });
    ASSERT_TRUE(server.get());

    runOn(pair.client, [&] { return pair.client->sendLine(Json{{"t", "hello"}, {"name", "Мак"}}); });
    Json hello = runOn(pair.server, [&] { return pair.server->recvLine(); });
    EXPECT_EQ(hello["name"], "Мак") << hello.dump();
    runOn(pair.server, [&] { return pair.server->sendLine(Json{{"t", "ack"}}); });
    EXPECT_EQ(runOn(pair.client, [&] { return pair.client->recvLine(); })["t"], "ack");
    // Each direction's first record used the all-zero nonce of its own key.
    EXPECT_EQ(pair.client->sendCounter(), 1u);
    // One line went each way since the exchange, so the counters stand at 1: the plaintext key
    // lines are not counted as records.
    EXPECT_EQ(pair.server->recvCounter(), 1u);
    EXPECT_EQ(pair.server->sendCounter(), 1u);
}

// The raw peer acts as the client: it checks our key line and answers with records.
TEST_F(KeyExTest, ServerKeyLineIsExactAndLongerPeerKeysAreUnderstood) {
    auto raw = test::acceptedConn(io);
    auto peerKey = crypto::X25519::generate();
    auto pub = peerKey.publicKey();
    std::vector<std::uint8_t> withHeader(12, 0x30);  // an encoding header before the key
    // The key message now carries 12 + 32 = 44 bytes, and the server has to take the last 32 as
    // the key.
    withHeader.insert(withHeader.end(), pub.begin(), pub.end());
    auto server = asio::co_spawn(raw->conn->c->strand(), KeyEx::asServer(*raw->conn), asio::use_future);
    raw->send(Json{{"t", "key"}, {"k", crypto::base64Encode(withHeader)}}.dump() + "\n");

    Json line = Json::parse(raw->readLine());
    ASSERT_TRUE(server.get());
    EXPECT_EQ(line.size(), 2u);
    auto k = crypto::base64Decode(line["k"].get<std::string>());
    ASSERT_TRUE(k && k->size() == 32);
    // 32 bytes are ten groups of three and two bytes over, so base64 gives 11 * 4 = 44 characters
    // including one padding sign.
    EXPECT_EQ(line["k"].get<std::string>().size(), 44u);

    std::array<std::uint8_t, 32> serverPub{};
    std::copy(k->begin(), k->end(), serverPub.begin());
    auto shared = peerKey.agree(serverPub);
    // The raw peer is the client here, so it seals with the client-to-server key. The record opens
    // only if the server picked the right 32 bytes out of the longer key, as otherwise the two
    // secrets would differ.
    raw->send(test::RecordSealer(Conn::hkdf(shared, "lobbit-c2s")).record("{\"t\":\"hello\"}\n"));
    EXPECT_EQ(runOn(raw->conn, [&] { return raw->conn->recvLine(); })["t"], "hello");
}

// The lines cover a different type, a missing type or key, a key that is a number or does not
// decode, and a type that is a number. Wrong JSON types must lead to the same quiet false as
// missing fields, not to an exception.
TEST_F(KeyExTest, ServerDeclinesLinesThatAreNoKeyMessage) {
    for (const char* first :
         {R"({"t":"hello","name":"x"})", R"({"t":"ack"})", R"({"k":"AAAA"})", R"({"t":"key"})",
          R"({"t":"key","k":5})", R"({"t":"key","k":"не base64"})", R"({"t":1,"k":"AAAA"})"}) {
        auto raw = test::acceptedConn(io);
        raw->send(std::string(first) + "\n");
        EXPECT_FALSE(runOn(raw->conn, [&] { return KeyEx::asServer(*raw->conn); })) << first;
        // Nothing was sent back.
        raw->conn->c->cancel();
        // This read relies on the cancel above ending the stream, or it would wait forever. The
        // error goes into ec, and a count of 0 shows that no byte came before the end.
        std::error_code ec;
        char byte;
        EXPECT_EQ(raw->peer.read_some(asio::buffer(&byte, 1), ec), 0u) << first;
    }
}

TEST_F(KeyExTest, ClientFailsOnAnswersThatAreNoKeyMessage) {
    for (const char* answer : {R"({"t":"ack"})", R"({"t":"key","k":"%%%%"})", R"({"k":"AAAA"})"}) {
        auto raw = test::acceptedConn(io);  // the Conn under test speaks first, as a client would
        // The client sends its line and then waits for the answer, so it runs behind a future
        // while this thread reads that line and replies.
        auto client = asio::co_spawn(raw->conn->c->strand(), KeyEx::asClient(*raw->conn), asio::use_future);
        Json mine = Json::parse(raw->readLine());
        EXPECT_EQ(mine["t"], "key");
        raw->send(std::string(answer) + "\n");
        try {
            // get() rethrows what the coroutine threw. Unlike the server, which returns false, the
            // client treats an answer without a usable key message as a protocol error.
            client.get();
            ADD_FAILURE() << answer;
        } catch (const ProtoErr& e) {
            EXPECT_EQ(e.description(), "Ошибка протокола: peer не поддерживает шифрование") << answer;
        }
    }
}

// Both keys are valid base64 in a well-formed message, so they get past the check that makes the
// server return false. The first is one byte short of 32, and the second has the right length but
// is a low-order point, refused by the agreement itself.
TEST_F(KeyExTest, ShortOrLowOrderPeerKeysFailTheExchange) {
    std::vector<std::uint8_t> shortKey(31, 9), zeroKey(32, 0);
    for (const auto& key : {shortKey, zeroKey}) {
        auto raw = test::acceptedConn(io);
        raw->send(Json{{"t", "key"}, {"k", crypto::base64Encode(key)}}.dump() + "\n");
        EXPECT_THROW(runOn(raw->conn, [&] { return KeyEx::asServer(*raw->conn); }), CryptoError);
    }
}

TEST_F(KeyExTest, RecordArrivingWithTheKeyLineIsDecryptedNotTakenAsPlaintext) {
    // The raw peer plays a server that writes its key line and first record in one segment.
    auto raw = test::acceptedConn(io);
    auto client = asio::co_spawn(raw->conn->c->strand(), KeyEx::asClient(*raw->conn), asio::use_future);
    Json theirs = Json::parse(raw->readLine());
    auto k = crypto::base64Decode(theirs["k"].get<std::string>());
    std::array<std::uint8_t, 32> clientPub{};
    std::copy(k->begin(), k->end(), clientPub.begin());
    auto serverKey = crypto::X25519::generate();
    auto shared = serverKey.agree(clientPub);
    std::string wire = KeyEx::keyMessage(serverKey.publicKey()).dump() + "\n";
    const auto rec = test::RecordSealer(Conn::hkdf(shared, "lobbit-s2c")).record("{\"t\":\"ack\"}\n");
    // Joining the record to the key line lets one read bring both. The client must keep the bytes
    // after the newline and open them with the new key; dropping them or parsing them as text
    // would lose the ack.
    wire.append(rec.begin(), rec.end());
    raw->send(wire);
    // The exchange has to finish before recvLine, because it sets up the key that opens the
    // waiting record.
    client.get();
    EXPECT_EQ(runOn(raw->conn, [&] { return raw->conn->recvLine(); })["t"], "ack");
}

}  // namespace
}  // namespace lobbit
