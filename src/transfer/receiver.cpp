#include "transfer/receiver.hpp"

#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "transfer/display_text.hpp"
#include "transfer/messages.hpp"
#include "transfer/save_folder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>

namespace lobbit {

namespace {

// Ends the connection at the end of a period in which it sent less than minProgress bytes: a
// trickle is cut, a long hello over a slow network goes on. Runs on the connection's strand.
void watchHandshake(std::shared_ptr<asio::steady_timer> timer, std::weak_ptr<Conn> weak,
                    std::shared_ptr<bool> expired, std::chrono::milliseconds period,
                    std::uint64_t minProgress, std::uint64_t seen) {
    timer->expires_after(period);
    timer->async_wait([=](std::error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn) return;
        if (conn->bytesReceived() >= seen + minProgress) {
            watchHandshake(timer, weak, expired, period, minProgress, conn->bytesReceived());
            return;
        }
        *expired = true;
        conn->c->cancel();
    });
}

}  // namespace

asio::awaitable<void> handleIncoming(std::shared_ptr<Conn> conn, ReceptionSetup setup,
                                     std::shared_ptr<ReceptionHost> host) {
    const bool tracing = setup.trace;
    conn->start();
    std::exception_ptr failure;
    // A stranger that trickles its first bytes must not hold the connection for ever.
    auto expired = std::make_shared<bool>(false);
    auto handshake = std::make_shared<asio::steady_timer>(conn->c->strand());
    watchHandshake(handshake, conn, expired, setup.handshakeLimit, setup.minHelloProgress, 0);

    // Key exchange and hello; a failure here is reported but no row exists yet.
    msg::Hello hello;
    try {
        if (!co_await KeyEx::asServer(*conn)) {
            host->leaveWaiting();
            conn->c->cancel();
            co_return;
        }
        hello = co_await msg::recvHello(*conn, setup.disk);
        hello.name = displayNameFrom(hello.name);  // a conforming peer never sends more
    } catch (...) {
        failure = std::current_exception();
    }
    handshake->cancel();
    // Dropped from the waiting room for a newcomer, or out of time: nothing worth a status.
    if (!host->leaveWaiting() || *expired) {
        conn->c->cancel();
        co_return;
    }
    if (!failure && !hello.isHello) {
        conn->c->cancel();
        co_return;
    }
    if (!failure && !host->takeSlot()) {
        try {
            co_await conn->sendLine(msg::busy());
        } catch (...) {
        }
        conn->c->cancel();
        host->refusedBusy(hello.name);
        co_return;
    }
    struct SlotGuard {
        ReceptionHost* host;
        ~SlotGuard() {
            if (host) host->releaseSlot();
        }
    } slot{failure ? nullptr : host.get()};
    if (!failure) {
        try {
            co_await conn->sendLine(msg::ack());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        conn->c->cancel();
        host->status("Приём прерван: " + describe(failure));
        co_return;
    }
    if (tracing) std::fputs("RECV: ack sent\n", stderr);

    if (hello.kind != msg::kKindFiles) {
        try {
            co_await conn->sendLine(msg::bye());
        } catch (...) {
        }
        conn->c->cancel();
        if (hello.kind == msg::kKindLink) {
            host->linkReceived(hello.url);
            host->status("Ссылка от " + hello.name + " — открыта в браузере (и в буфере)");
        } else {
            host->status("Текст от " + hello.name + ": " + firstChars(hello.text, 80));
        }
        co_return;
    }

    TransferInfo row;
    row.id = newTransferId();
    row.label = "От " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов)";
    row.incoming = true;
    host->started(row.id);

    SaveFolder folder(setup.saveFolder);
    std::optional<std::filesystem::path> lastSaved;
    std::vector<std::filesystem::path> topItems;
    std::unordered_set<std::string> topSeen;  // thousands of single files must not cost n² compares
    std::int64_t receivedSoFar = 0;
    try {
        if (hello.refusal) throw ProtoErr::bad(*hello.refusal);
        row.total = hello.total;
        for (std::size_t k = 0; k < hello.files.size(); ++k) {
            const std::string& path = hello.files[k].path;
            const std::int64_t size = msg::checkedSize(co_await conn->recvUInt64());
            if (tracing) std::fprintf(stderr, "RECV: size=%lld\n", static_cast<long long>(size));
            if (receivedSoFar > std::numeric_limits<std::int64_t>::max() - size)
                throw ProtoErr::bad("размеры файлов не помещаются в 64 бита");
            // Choosing the name and creating the file are one exclusive step. Making folders or
            // searching for a free name runs on a disk thread: a hello of many deep paths must
            // not hold the thread other connections share.
            std::optional<SaveFolder::Created> made = folder.createQuickly(path);
            if (!made) {
                // Not in a conditional expression: GCC 12 mishandles co_await there.
                SaveFolder::Created slow = co_await asio::co_spawn(
                    setup.disk,
                    [&]() -> asio::awaitable<SaveFolder::Created> { co_return folder.create(path); },
                    asio::use_awaitable);
                made = std::move(slow);
            }
            SaveFolder::Created& file = *made;
            lastSaved = file.path;
            if (topSeen.insert(file.top.string()).second) topItems.push_back(file.top);

            co_await conn->recvToFile(file.fd.get(), size, [&](std::int64_t written) {
                row.sent = receivedSoFar + written;
                host->row(row);
            });
            if (!msg::isType(co_await conn->recvLine(), msg::kFileDone))
                throw ProtoErr::bad("ожидался file_done");
            co_await conn->sendLine(msg::fileOk(std::int64_t(k)));
            file.fd.reset();
            receivedSoFar += size;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        try {
            co_await conn->recvLine();  // the sender's "all_done"
        } catch (...) {
        }
        try {
            co_await conn->sendLine(msg::bye());
        } catch (...) {
        }
    }
    conn->c->cancel();
    const bool cancelled = host->finished();

    if (failure) {
        // The row ends too, so that it is marked and removed like any other.
        row.sent = receivedSoFar;
        if (cancelled) {
            row.cancelled = true;
            host->row(row);
            host->status("Приём отменён");
        } else {
            row.error = describe(failure);
            host->row(row);
            host->status("Приём прерван: " + *row.error);
        }
        co_return;
    }
    row.sent = receivedSoFar;
    row.done = true;
    host->row(row);
    const std::string folderText = lastSaved ? lastSaved->parent_path().string() : "~/Downloads/Lobbit";
    host->status("Принято от " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов) → " +
                 folderText);
    if (!topItems.empty()) host->reveal(std::move(topItems));
}

}  // namespace lobbit
