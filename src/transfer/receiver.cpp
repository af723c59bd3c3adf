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

// Tells the host, a few times per period, how far the reception is behind the minimum rate:
// every byte that came in (also within a record still arriving) earns credit, time spends it.
// Credit is capped at one period's minimum, so a reception that stops falls behind within a
// period whatever it sent before. Runs on the connection's strand until the timer is cancelled.
struct Pace {
    std::shared_ptr<asio::steady_timer> timer;
    std::weak_ptr<Conn> conn;
    std::weak_ptr<ReceptionHost> host;
    std::chrono::milliseconds tick;
    std::int64_t perTick;
    std::int64_t cap;
    std::int64_t credit = 0;
    std::uint64_t seen = 0;
};

void watchPace(std::shared_ptr<Pace> pace) {
    pace->timer->expires_after(pace->tick);
    pace->timer->async_wait([pace](std::error_code ec) {
        auto conn = pace->conn.lock();
        auto host = pace->host.lock();
        if (ec || !conn || !host) return;
        const std::uint64_t now = conn->bytesArrived();
        pace->credit = std::min(pace->cap, pace->credit + std::int64_t(now - pace->seen)) - pace->perTick;
        pace->seen = now;
        host->pace(-pace->credit);
        watchPace(pace);
    });
}

// Starts watching the rate from now; the watching ends when the returned guard goes.
std::shared_ptr<void> startPace(const std::shared_ptr<Conn>& conn, const std::shared_ptr<ReceptionHost>& host,
                                const ReceptionSetup& setup) {
    constexpr int kTicksPerPeriod = 10;
    auto pace = std::make_shared<Pace>();
    pace->timer = std::make_shared<asio::steady_timer>(conn->c->strand());
    pace->conn = conn;
    pace->host = host;
    pace->tick = std::max(setup.receptionPeriod / kTicksPerPeriod, std::chrono::milliseconds(1));
    pace->perTick = std::int64_t(setup.minReceptionBytes / kTicksPerPeriod);
    pace->cap = std::int64_t(setup.minReceptionBytes);
    pace->seen = conn->bytesArrived();
    watchPace(pace);
    return std::shared_ptr<void>(nullptr, [timer = pace->timer](void*) { timer->cancel(); });
}

// Why a reception that fell behind was ended, as the user reads it.
std::string tooSlowText(const ReceptionSetup& setup) {
    char period[32];
    std::snprintf(period, sizeof period, "%g", double(setup.receptionPeriod.count()) / 1000);
    const std::uint64_t b = setup.minReceptionBytes;
    const std::string bytes = b % 1024 == 0 ? std::to_string(b / 1024) + " КиБ" : std::to_string(b) + " Б";
    return "данные шли медленнее " + bytes + " за " + period + " с, место отдано другому отправителю";
}

// What one step of the conversation threw, or null: the reception decides what a failure
// means where it happens.
template <class T>
asio::awaitable<std::exception_ptr> attempt(asio::awaitable<T> step) {
    try {
        co_await std::move(step);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// The key exchange and the hello; `keyed` false when the key exchange refused the peer.
asio::awaitable<void> keysAndHello(Conn& conn, asio::any_io_executor disk, msg::Hello& hello, bool& keyed) {
    keyed = co_await KeyEx::asServer(conn);
    if (!keyed) co_return;
    hello = co_await msg::recvHello(conn, disk);
    hello.name = displayNameFrom(hello.name);  // a conforming peer never sends more
}

// What the files of one reception left behind, for its last report.
struct Received {
    std::optional<std::filesystem::path> lastSaved;
    std::vector<std::filesystem::path> topItems;
    std::int64_t soFar = 0;
};

// Receives every listed file into the save folder, reporting the row's progress.
asio::awaitable<void> receiveFiles(Conn& conn, const msg::Hello& hello, const ReceptionSetup& setup,
                                   ReceptionHost& host, TransferInfo& row, Received& got) {
    const bool tracing = setup.trace;
    SaveFolder folder(setup.saveFolder);
    std::unordered_set<std::string> topSeen;  // thousands of single files must not cost n² compares
    if (hello.refusal) throw ProtoErr::bad(*hello.refusal);
    row.total = hello.total;
    for (std::size_t k = 0; k < hello.files.size(); ++k) {
        const std::string& path = hello.files[k].path;
        const std::int64_t size = msg::checkedSize(co_await conn.recvUInt64());
        if (tracing) std::fprintf(stderr, "RECV: size=%lld\n", static_cast<long long>(size));
        if (got.soFar > std::numeric_limits<std::int64_t>::max() - size)
            throw ProtoErr::bad("размеры файлов не помещаются в 64 бита");
        // Choosing the name and creating the file are one exclusive step. Making folders or
        // searching for a free name runs on a disk thread: a hello of many deep paths must
        // not hold the thread other connections share.
        std::optional<SaveFolder::Created> made = folder.createQuickly(path);
        if (!made) {
            // Not in a conditional expression: GCC 12 mishandles co_await there.
            SaveFolder::Created slow = co_await asio::co_spawn(
                setup.disk, [&]() -> asio::awaitable<SaveFolder::Created> { co_return folder.create(path); },
                asio::use_awaitable);
            made = std::move(slow);
        }
        SaveFolder::Created& file = *made;
        got.lastSaved = file.path;
        if (topSeen.insert(file.top.string()).second) got.topItems.push_back(file.top);

        co_await conn.recvToFile(file.fd.get(), size, [&](std::int64_t written) {
            row.sent = got.soFar + written;
            host.row(row);
        });
        if (!msg::isType(co_await conn.recvLine(), msg::kFileDone)) throw ProtoErr::bad("ожидался file_done");
        SaveFolder::checkStillThere(file);
        co_await conn.sendLine(msg::fileOk(std::int64_t(k)));
        file.fd.reset();
        got.soFar += size;
    }
}

}  // namespace

asio::awaitable<void> handleIncoming(std::shared_ptr<Conn> conn, ReceptionSetup setup,
                                     std::shared_ptr<ReceptionHost> host) {
    const bool tracing = setup.trace;
    conn->start();
    // A stranger that trickles its first bytes must not hold the connection for ever.
    auto expired = std::make_shared<bool>(false);
    auto handshake = std::make_shared<asio::steady_timer>(conn->c->strand());
    watchHandshake(handshake, conn, expired, setup.handshakeLimit, setup.minHelloProgress, 0);

    // Key exchange and hello; a failure here is reported but no row exists yet.
    msg::Hello hello;
    bool keyed = false;
    std::exception_ptr failure = co_await attempt(keysAndHello(*conn, setup.disk, hello, keyed));
    if (!failure && !keyed) {
        host->leaveWaiting();
        conn->c->cancel();
        co_return;
    }
    handshake->cancel();
    // Dropped from the waiting room for a newcomer, out of time, or receiving switched off:
    // nothing worth a status.
    if (!host->leaveWaiting() || *expired) {
        conn->c->cancel();
        co_return;
    }
    if (!failure && !hello.isHello) {
        conn->c->cancel();
        co_return;
    }
    // What a files reception keeps of its hello until it ends counts against the memory of
    // lines; a sender past it hears "busy", as past the slots.
    KeptMemory kept;
    std::exception_ptr memoryShort;
    if (!failure && hello.kind == msg::kKindFiles) {
        try {
            kept = KeptMemory(hello.keptBytes());
        } catch (...) {
            memoryShort = std::current_exception();
        }
    }
    if (!failure && (memoryShort || !host->takeSlot())) {
        co_await attempt(conn->sendLine(msg::busy()));
        conn->c->cancel();
        host->refusedBusy(hello.name, memoryShort ? describe(memoryShort) : std::string());
        co_return;
    }
    struct SlotGuard {
        ReceptionHost* host;
        ~SlotGuard() {
            if (host) host->releaseSlot();
        }
    } slot{failure ? nullptr : host.get()};
    if (!failure) failure = co_await attempt(conn->sendLine(msg::ack()));
    if (failure) {
        conn->c->cancel();
        if (host->finished() != ReceptionEnd::switchedOff)
            host->status("Приём прерван: " + describe(failure));
        co_return;
    }
    if (tracing) std::fputs("RECV: ack sent\n", stderr);

    if (hello.kind != msg::kKindFiles) {
        co_await attempt(conn->sendLine(msg::bye()));
        conn->c->cancel();
        if (host->finished() == ReceptionEnd::switchedOff) co_return;
        ReceptionOutcome said;
        said.kind = ReceptionOutcome::Kind::text;
        said.from = hello.name;
        // What a link's status says depends on what the front end did with it.
        if (hello.kind == msg::kKindLink) {
            said.kind = ReceptionOutcome::Kind::link;
            said.content = hello.url;
            host->linkReceived(hello.url, hello.name);
            host->received(std::move(said));
            co_return;
        }
        said.status = "Текст от " + hello.name + ": " + firstChars(hello.text, 80);
        said.content = std::move(hello.text);
        std::string status = said.status;
        host->received(std::move(said));
        host->status(std::move(status));
        co_return;
    }

    TransferInfo row;
    row.id = newTransferId();
    row.label = "От " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов)";
    row.incoming = true;
    host->started(row.id);

    Received got;
    {
        const auto pacing = startPace(conn, host, setup);
        failure = co_await attempt(receiveFiles(*conn, hello, setup, *host, row, got));
        if (!failure) {
            co_await attempt(conn->recvLine());  // the sender's "all_done"
            co_await attempt(conn->sendLine(msg::bye()));
        }
    }
    conn->c->cancel();
    const ReceptionEnd ending = host->finished();

    if (failure) {
        // The row ends too, so that it is marked and removed like any other.
        row.sent = got.soFar;
        if (ending == ReceptionEnd::cancelled || ending == ReceptionEnd::switchedOff) {
            row.cancelled = true;
            host->row(row);
            host->status("Приём отменён");
        } else {
            row.error = ending == ReceptionEnd::tooSlow ? tooSlowText(setup) : describe(failure);
            host->row(row);
            const std::string status = "Приём прерван: " + *row.error;
            host->received(
                {ReceptionOutcome::Kind::failed, hello.name, status, {}, int(hello.files.size()), {}});
            host->status(status);
        }
        co_return;
    }
    row.sent = got.soFar;
    row.done = true;
    host->row(row);
    const std::string folderText =
        got.lastSaved ? got.lastSaved->parent_path().string() : "~/Downloads/Lobbit";
    const std::string status =
        "Принято от " + hello.name + ": " + std::to_string(hello.files.size()) + " файл(ов) → " + folderText;
    host->received(
        {ReceptionOutcome::Kind::files, hello.name, status, {}, int(hello.files.size()), got.topItems});
    host->status(status);
    if (!got.topItems.empty()) host->reveal(std::move(got.topItems));
}

}  // namespace lobbit
