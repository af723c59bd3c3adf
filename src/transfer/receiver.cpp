// The receiving half of a transfer: an operation of Net run for every accepted connection.
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "connection/proto_err.hpp"
#include "discovery/identity.hpp"
#include "discovery/net.hpp"
#include "transfer/messages.hpp"
#include "transfer/save_folder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <unordered_set>

namespace lobbit {

namespace {

// Ends the connection at the end of a period in which it sent less than kMinHelloProgress: a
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

asio::awaitable<void> Net::handleIncoming(std::shared_ptr<Conn> conn, std::uint64_t ticket) {
    auto self = shared_from_this();
    const bool tracing = trace.load();
    conn->start();
    std::exception_ptr failure;
    // A stranger that trickles its first bytes must not hold the connection for ever.
    auto expired = std::make_shared<bool>(false);
    auto handshake = std::make_shared<asio::steady_timer>(conn->c->strand());
    watchHandshake(handshake, conn, expired, options_.waitingLimit, options_.minHelloProgress, 0);

    // Key exchange and hello; a failure here is reported but no row exists yet.
    msg::Hello hello;
    try {
        if (!co_await KeyEx::asServer(*conn)) {
            leaveWaiting(ticket);
            conn->c->cancel();
            co_return;
        }
        hello = co_await msg::recvHello(*conn, disk_);
        hello.name = identity::displayNameFrom(hello.name);  // a conforming peer never sends more
    } catch (...) {
        failure = std::current_exception();
    }
    handshake->cancel();
    // Dropped from the waiting room for a newcomer, or out of time: nothing worth a status.
    if (!leaveWaiting(ticket) || *expired) {
        conn->c->cancel();
        co_return;
    }
    if (!failure && !hello.isHello) {
        conn->c->cancel();
        co_return;
    }
    if (!failure && !takeReceptionSlot()) {
        try {
            co_await conn->sendLine(msg::busy());
        } catch (...) {
        }
        conn->c->cancel();
        if (!busyReported_.exchange(true))
            emitStatus("Приём отклонён: достигнут предел одновременных приёмов (" +
                       std::to_string(options_.maxReceptions) + "); отправитель " + hello.name +
                       " получил ответ «занято»");
        co_return;
    }
    struct SlotGuard {
        Net* net;
        ~SlotGuard() {
            if (net) net->releaseReceptionSlot();
        }
    } slot{failure ? nullptr : this};
    if (!failure) {
        try {
            co_await conn->sendLine(msg::ack());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        conn->c->cancel();
        emitStatus("Приём прерван: " + describe(failure));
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
            emit(event::LinkReceived{hello.url});
            emitStatus("Ссылка от " + hello.name + " — открыта в браузере (и в буфере)");
        } else {
            emitStatus("Текст от " + hello.name + ": " + identity::firstChars(hello.text, 80));
        }
        co_return;
    }

    TransferInfo row;
    row.id = newTransferId();
    row.label = "От " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов)";
    row.incoming = true;
    co_await onQueue([&] { return recvRegistry_.emplace(row.id, conn).second; });

    SaveFolder folder(saveFolder_);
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
                    disk_, [&]() -> asio::awaitable<SaveFolder::Created> { co_return folder.create(path); },
                    asio::use_awaitable);
                made = std::move(slow);
            }
            SaveFolder::Created& file = *made;
            lastSaved = file.path;
            if (topSeen.insert(file.top.string()).second) topItems.push_back(file.top);

            co_await conn->recvToFile(file.fd.get(), size, [&](std::int64_t written) {
                row.sent = receivedSoFar + written;
                emit(event::Transfer{row});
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
    const bool cancelled = co_await onQueue([&] {
        recvRegistry_.erase(row.id);
        return cancelledByUser_.count(row.id) > 0;
    });

    if (failure) {
        // The row ends too, so that it is marked and removed like any other.
        row.sent = receivedSoFar;
        if (cancelled) {
            row.cancelled = true;
            emit(event::Transfer{row});
            emitStatus("Приём отменён");
        } else {
            row.error = describe(failure);
            emit(event::Transfer{row});
            emitStatus("Приём прерван: " + *row.error);
        }
        co_return;
    }
    row.sent = receivedSoFar;
    row.done = true;
    emit(event::Transfer{row});
    const std::string folderText = lastSaved ? lastSaved->parent_path().string() : "~/Downloads/Lobbit";
    emitStatus("Принято от " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов) → " +
               folderText);
    if (!topItems.empty()) emit(event::Reveal{std::move(topItems)});
}

}  // namespace lobbit
