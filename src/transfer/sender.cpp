#include "transfer/sender.hpp"

#include "connection/big_endian.hpp"
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "connection/unique_fd.hpp"
#include "transfer/messages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lobbit {

namespace {

void traceLine(bool trace, const std::string& text) {
    if (trace) std::fprintf(stderr, "SEND: %s\n", text.c_str());
}

// Streams exactly the listed size of the file; a file that changed since it was listed fails.
asio::awaitable<void> sendFile(Conn& conn, const SendItem& item,
                               const std::function<void(std::size_t)>& onBlock) {
    UniqueFd fd(::open(item.url.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw ContextError(errno, item.rel);
    try {
        co_await conn.sendFileRun(fd.get(), item.size, onBlock);
    } catch (const std::system_error& e) {
        if (e.code() == Errc::fileChanged || e.code().category() == std::generic_category())
            throw ContextError(e.code(), item.rel);  // name the file
        throw;
    }
}

// File k whole: its size field, its data and its "file_done".
asio::awaitable<void> sendItem(Conn& conn, std::size_t k, const SendItem& item, bool trace,
                               std::function<void(std::size_t)> onBlock) {
    const auto field = bigEndian::bytes(static_cast<std::uint64_t>(item.size));
    co_await conn.sendBlocking(field, false);
    traceLine(trace, "size sent " + std::to_string(item.size));
    co_await sendFile(conn, item, onBlock);
    co_await conn.sendLine(msg::fileDone(std::int64_t(k)));
}

asio::awaitable<void> sendAll(Conn& conn, const std::string& myId, const std::string& myName,
                              const std::vector<SendItem>& items, const std::string& link,
                              const std::string& text, bool trace, const ProgressFn& onProgress) {
    // A hello the receiver would refuse fails here, before any connection is made.
    std::string hello = msg::helloLine(myId, myName, items, link, text);
    msg::checkFitsReceiver(hello);
    conn.start();
    co_await conn.waitReady();
    co_await KeyEx::asClient(conn);

    co_await conn.sendBlocking({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    std::string().swap(hello);
    traceLine(trace, "hello sent");
    Json reply = co_await conn.recvLine();
    traceLine(trace, "ack=" + msg::typeText(reply));
    if (msg::isType(reply, msg::kBusy)) throw ProtoErr::busy();
    if (!msg::isType(reply, msg::kAck)) throw ProtoErr::rejected();

    std::int64_t sentSoFar = 0;
    const auto sent = [&](std::size_t n) {
        sentSoFar += std::int64_t(n);
        if (onProgress) onProgress(sentSoFar);
    };
    // A small next file is read and sealed while the answer for the last one travels. It goes
    // out, and counts as sent, only once that answer has come; a failure to read it waits too.
    bool prefetched = false;
    std::size_t early = 0;
    std::exception_ptr earlyFailure;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (prefetched) {
            co_await conn.releaseOutput();
            if (early > 0) sent(early);
        } else {
            co_await sendItem(conn, k, items[k], trace, sent);
        }
        prefetched = k + 1 < items.size() && items[k + 1].size < kLargeFile;
        early = 0;
        if (prefetched) {
            co_await conn.flush();
            conn.holdOutput();
            try {
                co_await sendItem(conn, k + 1, items[k + 1], trace, [&](std::size_t n) { early += n; });
            } catch (...) {
                earlyFailure = std::current_exception();
            }
        }
        Json ok = co_await conn.recvLine();
        if (!msg::isType(ok, msg::kFileOk)) throw ProtoErr::bad("нет file_ok для файла " + std::to_string(k));
        if (earlyFailure) std::rethrow_exception(earlyFailure);
    }

    co_await conn.sendLine(msg::allDone());
    try {
        co_await conn.recvLine();  // the receiver's "bye"; the transfer is complete either way
    } catch (const std::exception&) {
    }
}

}  // namespace

asio::awaitable<void> runSend(std::shared_ptr<Conn> conn, std::string myId, std::string myName,
                              std::vector<SendItem> items, std::string link, std::string text, bool trace,
                              ProgressFn onProgress) {
    // Whatever happens, the receiver must not be left waiting on a half-finished transfer.
    struct Closer {
        Conn& conn;
        ~Closer() { conn.c->cancel(); }
    } closer{*conn};
    co_await sendAll(*conn, myId, myName, items, link, text, trace, onProgress);
}

}  // namespace lobbit
