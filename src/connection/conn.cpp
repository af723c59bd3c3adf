#include "connection/conn.hpp"

#include "connection/big_endian.hpp"
#include "connection/errors.hpp"
#include "connection/file_pipeline.hpp"
#include "connection/proto_err.hpp"
#include "connection/stage_ring.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace lobbit {

namespace {

constexpr auto use = asio::use_awaitable;
// Storage grown for an unusually long line is given back once it is consumed.
constexpr std::size_t kKeepBuffer = 4u << 20;
// Held-back sends are written together once they reach this size.
constexpr std::size_t kCorkLimit = 256u << 10;
// After a write of at most this size the next read spins briefly for the answer: as long as
// answers keep coming within the long spin (a peer on this machine or a fast LAN answering
// file after file), we wait for them awake; after one that took longer, only briefly.
constexpr std::size_t kSmallWrite = 256u << 10;
constexpr auto kReplySpinShort = std::chrono::microseconds(50);

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Asks for the rest of the block in every write: a record goes out in one system call where
// the socket takes it (Asio's own conditions stop at 64 KiB). What the socket took so far is
// counted as it goes, so that a slow link writing one record is seen moving.
struct WholeRest {
    std::size_t total;
    std::uint64_t* sent;
    std::uint64_t sentBefore;
    std::size_t operator()(const std::error_code& ec, std::size_t done) const {
        *sent = sentBefore + done;
        return ec ? 0 : total - done;
    }
};

// A read destination split so that the bulk of it starts aligned (see kCopyAlign).
std::array<asio::mutable_buffer, 2> alignedTarget(std::uint8_t* dst, std::size_t n) {
    const std::size_t lead =
        std::min(n, (kCopyAlign - reinterpret_cast<std::uintptr_t>(dst) % kCopyAlign) % kCopyAlign);
    return {asio::buffer(dst, lead), asio::buffer(dst + lead, n - lead)};
}

std::atomic<std::size_t> lineBudgetUsed{0};
std::atomic<std::size_t> lineBudget{kLineBudget};

[[noreturn]] void throwOverBudget(std::size_t budget) {
    throw ProtoErr::bad("строки всех соединений превысили общий предел памяти (" +
                        std::to_string(budget >> 20) + " МиБ)");
}

// Draws `more` bytes on the shared budget, or throws leaving it as it was.
void drawOnBudget(std::size_t more) {
    const std::size_t budget = lineBudget.load();
    if (lineBudgetUsed.fetch_add(more) + more > budget) {
        lineBudgetUsed -= more;
        throwOverBudget(budget);
    }
}

}  // namespace

KeptMemory::KeptMemory(std::size_t bytes) {
    const std::size_t want = bytes > kFreeLineBytes ? bytes - kFreeLineBytes : 0;
    if (want > 0) drawOnBudget(want);
    held_ = want;
}

KeptMemory& KeptMemory::operator=(KeptMemory&& other) noexcept {
    if (this != &other) {
        lineBudgetUsed -= held_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

KeptMemory::~KeptMemory() {
    lineBudgetUsed -= held_;
}

std::size_t containersIn(std::string_view line) {
    // By memchr, which a long text without brackets passes at memory speed; counting stops
    // just past the bound.
    std::size_t n = 0;
    for (const char open : {'{', '['}) {
        const char* at = line.data();
        const char* end = line.data() + line.size();
        while (n <= kMaxLineContainers &&
               (at = static_cast<const char*>(std::memchr(at, open, std::size_t(end - at))))) {
            ++n;
            ++at;
        }
    }
    return n;
}

std::size_t Conn::lineBudgetInUse() {
    return lineBudgetUsed.load();
}

void Conn::setLineBudgetForTest(std::size_t bytes) {
    lineBudget = bytes;
}

Conn::TrimOnExit::~TrimOnExit() {
    if (armed) ::malloc_trim(0);
}

Conn::~Conn() {
    lineBudgetUsed -= budgetHeld_;
}

void Conn::accountPending() {
    const std::size_t pending = raw_.size() + buf_.size();
    const std::size_t want = pending > kFreeLineBytes ? pending - kFreeLineBytes : 0;
    if (want > budgetHeld_) {
        trim_.armed = true;  // also when refused: its buffers go back to the system with it
        drawOnBudget(want - budgetHeld_);
    } else {
        lineBudgetUsed -= budgetHeld_ - want;
    }
    budgetHeld_ = want;
}

std::shared_ptr<Conn> Conn::make(std::shared_ptr<TcpConnection> conn, std::string tagText, Timeouts limits) {
    return std::shared_ptr<Conn>(new Conn(std::move(conn), std::move(tagText), limits));
}

Conn::Conn(std::shared_ptr<TcpConnection> conn, std::string tagText, Timeouts limits)
    : c(std::move(conn)),
      tag(std::move(tagText)),
      timeouts(limits),
      readyEvent_(c->strand(), std::chrono::steady_clock::time_point::max()),
      idleTimer_(c->strand()) {}

void Conn::start() {
    c->connectTimeout = timeouts.connect;
    c->start([weak = weak_from_this()](ConnState state, std::exception_ptr error) {
        if (auto self = weak.lock()) self->onState(state, error);
    });
}

void Conn::onState(ConnState state, std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        switch (state) {
            case ConnState::ready:
                isReady_ = true;
                break;
            case ConnState::failed:
                failure_ = error;
                break;
            case ConnState::cancelled:
                if (!failure_) failure_ = std::make_exception_ptr(ProtoErr::closed());
                break;
            default:
                return;
        }
    }
    readyEvent_.cancel();
    if (state != ConnState::ready) idleTimer_.cancel();
}

asio::awaitable<void> Conn::waitReady() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (isReady_) co_return;
            if (failure_) std::rethrow_exception(failure_);
        }
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            // The waiting task was cancelled: the connection goes with it.
            c->cancel();
            throw ProtoErr::closed();
        }
        std::error_code ec;
        co_await readyEvent_.async_wait(asio::redirect_error(use, ec));
    }
}

void Conn::ioStarted() {
    ++pendingIo_;
    ioDeadline_ = std::chrono::steady_clock::now() + timeouts.idle;
    if (watchdogRunning_) return;
    watchdogRunning_ = true;
    asio::co_spawn(c->strand(), watchdog(), [](std::exception_ptr e) { reportEscaped("idle watchdog", e); });
}

void Conn::ioFinished() {
    --pendingIo_;
}

Conn::Motion Conn::motion() {
    Motion m{bytesSent_, 0, 0};
    if (c->socket().is_open()) {
        const int fd = c->socket().native_handle();
        if (::ioctl(fd, FIONREAD, &m.queuedIn) != 0) m.queuedIn = 0;
        if (::ioctl(fd, SIOCOUTQ, &m.queuedOut) != 0) m.queuedOut = 0;
    }
    return m;
}

std::uint64_t Conn::bytesArrived() {
    int queued = 0;
    if (c->socket().is_open() && ::ioctl(c->socket().native_handle(), FIONREAD, &queued) != 0) queued = 0;
    return bytesReceived() + std::uint64_t(std::max(queued, 0));
}

asio::awaitable<void> Conn::watchdog() {
    auto self = shared_from_this();
    // A read waiting for the rest of a record, or a write of one, completes only at its end; on
    // a slow link that is longer than the limit. Bytes moving in the kernel's queues, or taken
    // by the socket, count as progress: looked at a few times per period.
    const auto look =
        std::max<std::chrono::steady_clock::duration>(timeouts.idle / 4, std::chrono::milliseconds(1));
    Motion seen = motion();
    while (pendingIo_ > 0 && !c->cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (const Motion m = motion(); !(m == seen)) {
            seen = m;
            ioDeadline_ = std::max(ioDeadline_, now + timeouts.idle);
        }
        if (now >= ioDeadline_) {
            idleExpired_ = true;
            c->cancel();
            break;
        }
        idleTimer_.expires_at(std::min(ioDeadline_, now + look));
        std::error_code ec;
        co_await idleTimer_.async_wait(asio::redirect_error(use, ec));
    }
    watchdogRunning_ = false;
}

void Conn::appendRecord(std::span<const std::uint8_t> data) {
    if (data.size() > UINT32_MAX - crypto::kTagSize) throw ProtoErr::bad("блок слишком велик для записи");
    sealer_->seal(data, out_.prepare(data.size() + record::kOverhead));
    out_.commit(data.size() + record::kOverhead);
}

asio::awaitable<void> Conn::sendBlocking(std::span<const std::uint8_t> data, bool flushNow) {
    if (sealer_)
        appendRecord(data);
    else if (held_ || !flushNow || !out_.empty())
        out_.append(data);
    if (held_ || (!flushNow && out_.size() < kCorkLimit)) co_return;
    co_await writeOut(out_.empty() ? data : out_.view());
}

asio::awaitable<void> Conn::writeBlock(std::span<const std::uint8_t> block) {
    std::error_code ec;
    awaitingReply_ = block.size() <= kSmallWrite;
    ioStarted();
    if (!(ec = c->nextIo()))
        co_await asio::async_write(c->socket(), asio::buffer(block.data(), block.size()),
                                   WholeRest{block.size(), &bytesSent_, bytesSent_},
                                   asio::redirect_error(use, ec));
    ioFinished();
    if (idleExpired_) throw std::system_error(Errc::idleTimeout);
    if (ec && c->cancelled()) ec = asio::error::operation_aborted;
    if (ec) throw std::system_error(ec);
}

asio::awaitable<void> Conn::writeOut(std::span<const std::uint8_t> block) {
    std::exception_ptr failed;
    try {
        co_await writeBlock(block);
    } catch (...) {
        failed = std::current_exception();
    }
    out_.consume(out_.size());
    if (out_.capacity() > kKeepBuffer) out_.shrinkTo(kKeepBuffer);
    if (failed) std::rethrow_exception(failed);
}

asio::awaitable<void> Conn::flush() {
    if (!held_ && !out_.empty()) co_await writeOut(out_.view());
}

asio::awaitable<void> Conn::releaseOutput() {
    held_ = false;
    co_await flush();
}

asio::awaitable<void> Conn::sendLine(Json object) {
    // Names on Linux may hold bytes that are not UTF-8; they travel as U+FFFD rather than
    // failing the whole transfer.
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    co_await sendBlocking(bytesOf(line));
}

bool Conn::spinForReply(std::uint8_t* dst, std::size_t& n, std::error_code& ec) {
    // The peer's answer to what we just sent usually comes within microseconds. Waiting for it
    // awake spares sleeping in the reactor and being woken, which is most of what a small file
    // costs; past the short spin we sleep as usual.
    if (!c->socket().is_open()) return false;
    const int fd = c->socket().native_handle();
    const auto until = std::chrono::steady_clock::now() + replySpin_;
    do {
        ssize_t got = ::recv(fd, dst, opener_ ? kReceiveChunk : kMaxPlainLineBytes + 1, MSG_DONTWAIT);
        if (got >= 0) {
            n = static_cast<std::size_t>(got);
            if (got == 0) ec = asio::error::eof;
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ec = std::error_code(errno, asio::error::get_system_category());
            return true;
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// A long data run keeps coming; catching its bytes awake spares the sender waking us for each.
asio::awaitable<void> Conn::pullRawSpinning() {
    awaitingReply_ = true;
    co_await pullRaw();
}

asio::awaitable<void> Conn::pullRaw() {
    // Whatever was held back goes out before we wait for an answer to it.
    co_await flush();
    ByteBuffer& target = opener_ ? raw_ : buf_;
    // Before keys only a short key line may come: a stranger that sends nothing costs no chunk.
    const std::size_t chunk = opener_ ? kReceiveChunk : kMaxPlainLineBytes + 1;
    std::uint8_t* dst = target.prepare(chunk);
    std::error_code ec;
    std::size_t n = 0;
    if ((ec = c->nextIo())) {
        awaitingReply_ = false;
    } else if (awaitingReply_ && spinForReply(dst, n, ec)) {
        awaitingReply_ = false;
    } else {
        const bool timed = std::exchange(awaitingReply_, false);
        const auto asleep = std::chrono::steady_clock::now();
        ioStarted();
        n = co_await c->socket().async_read_some(alignedTarget(dst, chunk), asio::redirect_error(use, ec));
        ioFinished();
        if (timed)
            replySpin_ = std::chrono::steady_clock::now() - asleep + replySpin_ <= kReplySpinLong
                             ? kReplySpinLong
                             : kReplySpinShort;
    }
    target.commit(n);
    bytesReceived_.store(bytesReceived() + n, std::memory_order_relaxed);
    accountPending();
    if (idleExpired_) throw std::system_error(Errc::idleTimeout);
    if (ec == asio::error::eof || (!ec && n == 0)) throw ProtoErr::closed();
    if (ec && c->cancelled()) ec = asio::error::operation_aborted;  // not a "bad descriptor"
    if (ec) throw std::system_error(ec);
}

asio::awaitable<std::size_t> Conn::readSome(std::uint8_t* dst, std::size_t n) {
    std::error_code ec;
    ioStarted();
    std::size_t got = 0;
    if (!(ec = c->nextIo()))
        got = co_await c->socket().async_read_some(alignedTarget(dst, n), asio::redirect_error(use, ec));
    ioFinished();
    bytesReceived_.store(bytesReceived() + got, std::memory_order_relaxed);
    if (idleExpired_) throw std::system_error(Errc::idleTimeout);
    if (ec == asio::error::eof || (!ec && got == 0)) throw ProtoErr::closed();
    if (ec && c->cancelled()) ec = asio::error::operation_aborted;
    if (ec) throw std::system_error(ec);
    co_return got;
}

void Conn::setLowWater(std::size_t n) {
    // Linux caps the mark itself; ours only keeps it below what one system call can read.
    n = std::clamp<std::size_t>(n, 1, 1u << 20);
    if (n == lowWater_ || !c->socket().is_open()) return;
    const int value = static_cast<int>(n);
    if (::setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        lowWater_ = n;
}

asio::awaitable<void> Conn::recvWhole(std::uint8_t* dst, std::size_t n, StageRing* ring) {
    // The socket reports readable only once the whole rest is there: a sender that has begun
    // a record sends all of it before it waits for us, so the mark never outwaits the bytes.
    std::size_t have = 0;
    while (have < n) {
        // Checked here, on the strand: a stage failing between two reads must not leave the
        // next one waiting for bytes that the peer will not send.
        if (ring) ring->check();
        setLowWater(n - have);
        have += co_await readSome(dst + have, n - have);
    }
}

void Conn::interruptIo() {
    asio::post(c->strand(), [self = shared_from_this()] {
        std::error_code ignored;
        if (self->c->socket().is_open()) self->c->socket().cancel(ignored);
    });
}

asio::awaitable<void> Conn::pull() {
    if (!opener_) {
        co_await pullRaw();
        co_return;
    }
    while (raw_.size() < record::kHeaderSize) co_await pullRaw();
    const std::size_t len = record::bodyLength(raw_.data());
    // The rest of a record that has begun is already on its way. Room for all of a long one
    // is made once (untouched until bytes come) instead of by doubling and copying.
    if (raw_.size() < record::kHeaderSize + len && len > kKeepBuffer)
        raw_.prepare(record::kHeaderSize + len - raw_.size() + kReceiveChunk);
    while (raw_.size() < record::kHeaderSize + len) co_await pullRawSpinning();
    if (buf_.empty() && len > kKeepBuffer) {
        openLongRecord(len);
    } else {
        openRecord({raw_.data() + record::kHeaderSize, len});
        raw_.consume(record::kHeaderSize + len);
        if (raw_.capacity() > kKeepBuffer) raw_.shrinkTo(kKeepBuffer);
    }
    accountPending();
}

void Conn::openLongRecord(std::size_t len) {
    std::uint8_t* body = const_cast<std::uint8_t*>(raw_.data()) + record::kHeaderSize;
    const std::size_t n = opener_->open({body, len}, body);
    // Opened in place, the record's storage becomes the plaintext's: a long line is not held twice
    // nor copied. What came after the record goes back to raw_.
    ByteBuffer rest;
    rest.append(raw_.view().subspan(record::kHeaderSize + len));
    std::swap(buf_, raw_);
    buf_.consume(record::kHeaderSize);
    buf_.dropBack(len - n + rest.size());
    raw_ = std::move(rest);
}

void Conn::openRecord(std::span<const std::uint8_t> body) {
    // Nothing is released and the counter stays until the tag has been verified.
    std::uint8_t* out = buf_.prepare(body.size());
    buf_.commit(opener_->open(body, out));
}

asio::awaitable<std::string_view> Conn::waitLine() {
    std::size_t scanned = 0;
    std::size_t len = 0;
    for (;;) {
        const std::uint8_t* data = buf_.data();
        const void* nl =
            buf_.size() > scanned ? std::memchr(data + scanned, '\n', buf_.size() - scanned) : nullptr;
        if (nl) {
            len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data);
            break;
        }
        scanned = buf_.size();
        if (!opener_ && scanned > kMaxPlainLineBytes) throw ProtoErr::bad("строка ключа слишком длинная");
        if (scanned > kMaxLineBytes) throw ProtoErr::bad("строка длиннее 64 МиБ");
        co_await pull();
    }
    std::string_view line(reinterpret_cast<const char*>(buf_.data()), len);
    // A line of empty objects would cost the parser ~100 bytes each: bound them before parsing.
    if (containersIn(line) > kMaxLineContainers) throw ProtoErr::bad("в строке слишком много элементов");
    co_return line;
}

void Conn::consumeLine(std::string_view line) {
    buf_.consume(line.size() + 1);
    if (buf_.capacity() > kKeepBuffer) buf_.shrinkTo(kKeepBuffer);
    accountPending();
}

asio::awaitable<Json> Conn::recvLine() {
    std::string_view line = co_await waitLine();
    Json value = Json::parse(line);
    consumeLine(line);
    if (!value.is_object()) throw ProtoErr::bad("JSON не объект");
    co_return value;
}

asio::awaitable<std::vector<std::uint8_t>> Conn::recvExactly(std::size_t n) {
    while (buf_.size() < n) co_await pull();
    std::vector<std::uint8_t> out(buf_.data(), buf_.data() + n);
    buf_.consume(n);
    co_return out;
}

asio::awaitable<std::uint64_t> Conn::recvUInt64() {
    while (buf_.size() < 8) co_await pull();
    const auto value = bigEndian::get<std::uint64_t>(buf_.data());
    buf_.consume(8);
    co_return value;
}

asio::awaitable<void> Conn::recvToFile(int fd, std::int64_t count,
                                       std::function<void(std::int64_t)> onProgress) {
    if (count < 1) co_return;
    std::int64_t written = 0;
    auto writeFromBuf = [&](std::int64_t limit) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(limit, buf_.size()));
        fileio::writeAll(fd, buf_.data(), n);
        buf_.consume(n);
        written += static_cast<std::int64_t>(n);
        if (onProgress) onProgress(written);
    };
    if (!buf_.empty()) writeFromBuf(count);
    // A large file's records are opened and written on stage threads while the next ones
    // arrive; a small one is not worth the hand-over.
    if (opener_ && count - written >= kLargeFile) co_await recvFileRecords(fd, count, written, onProgress);
    while (written < count) {
        if (buf_.empty()) co_await pull();
        writeFromBuf(count - written);
    }
}

asio::awaitable<void> Conn::sendFileRun(int fd, std::int64_t size, std::function<void(std::size_t)> onBlock) {
    if (sealer_ && size >= kLargeFile)
        co_await sendFileRecords(fd, size, onBlock);
    else
        co_await sendFileBlocks(fd, size, onBlock);
}

asio::awaitable<void> Conn::sendFileBlocks(int fd, std::int64_t size,
                                           const std::function<void(std::size_t)>& onBlock) {
    // Asking one byte more than is left shows both a file that shrank and one that grew,
    // without an extra system call.
    if (!fileBlock_) fileBlock_ = allocAligned(kFileBlock + 1);
    std::int64_t remaining = size;
    for (;;) {
        const std::size_t want =
            remaining >= std::int64_t(kFileBlock) ? kFileBlock : static_cast<std::size_t>(remaining) + 1;
        const std::size_t n = fileio::readSome(fd, fileBlock_.get(), want);
        if (n == 0) {
            if (remaining > 0) throw std::system_error(Errc::fileChanged);
            break;
        }
        if (std::int64_t(n) > remaining) throw std::system_error(Errc::fileChanged);
        remaining -= std::int64_t(n);
        // The last block of a file travels with its "file_done".
        co_await sendBlocking({fileBlock_.get(), n}, remaining > 0);
        if (onBlock) onBlock(n);
        if (remaining == 0 && n < want) break;  // a short read of a regular file is its end
    }
}

void Conn::enableCrypto(std::span<const std::uint8_t> sharedData, bool clientSide) {
    const crypto::Key c2s = hkdf(sharedData, kInfoClientToServer);
    const crypto::Key s2c = hkdf(sharedData, kInfoServerToClient);
    sealer_.emplace(clientSide ? c2s : s2c);
    opener_.emplace(clientSide ? s2c : c2s);
    keyed_ = true;
    // Bytes that came after the peer's key line belong to its first records, never to the
    // plaintext stream.
    raw_.append(buf_.view());
    buf_.consume(buf_.size());
}

crypto::Key Conn::hkdf(std::span<const std::uint8_t> secret, std::string_view info) {
    auto okm = crypto::hkdfSha256(secret, bytesOf(kHkdfSalt), bytesOf(info), crypto::kKeySize);
    crypto::Key key{};
    std::memcpy(key.data(), okm.data(), key.size());
    return key;
}

crypto::Nonce Conn::nonce(std::uint64_t counter) {
    return record::nonce(counter);
}

}  // namespace lobbit
