// One transfer connection: buffered reads of JSON lines, exact byte runs and 64-bit sizes, plain
// sends, and AES-256-GCM records (record.hpp) in both directions once the key exchange installed
// keys. One task receives and one task sends at a time; every operation runs on the connection's
// strand. A large file's data run goes through the pipeline of file_pipeline.cpp.
#pragma once

#include "connection/byte_buffer.hpp"
#include "connection/crypto.hpp"
#include "connection/json.hpp"
#include "connection/record.hpp"
#include "connection/tcp_connection.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace lobbit {

// A line being assembled may grow to this before the read fails: a hello listing 100,000
// files with long paths fits.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;
// Objects and arrays in one line: a hello listing 100,000 files needs about as many.
inline constexpr std::size_t kMaxLineContainers = 400000;
// Before keys are installed only key lines travel; a stranger gets no more room than that.
inline constexpr std::size_t kMaxPlainLineBytes = 4096;
// Lines and records still arriving, summed over every connection of the process: past it the
// connection that would grow fails, so strangers' long lines cannot exhaust memory together.
inline constexpr std::size_t kLineBudget = 256u << 20;
// What one connection may hold towards its next line without drawing on the shared budget.
inline constexpr std::size_t kFreeLineBytes = 1u << 20;
// The largest record body accepted: the longest line plus the tag.
inline constexpr std::size_t kMaxRecordBody = record::kMaxBody;
static_assert(kMaxRecordBody == kMaxLineBytes + crypto::kTagSize);
// Files are sent in blocks of this size, one record each.
inline constexpr std::size_t kFileBlock = 524288;
// Files from this size on go through the pipeline of dedicated stage threads.
inline constexpr std::int64_t kLargeFile = 2 << 20;
// One receive asks the transport for at most this many bytes.
inline constexpr std::size_t kReceiveChunk = 131072;
// The record salt and the direction labels of the key derivation.
inline constexpr std::string_view kHkdfSalt = "quntab-v7";
inline constexpr std::string_view kInfoClientToServer = "lobbit-c2s";
inline constexpr std::string_view kInfoServerToClient = "lobbit-s2c";

class StageRing;

// Memory a connection keeps once its line is consumed (what a reception holds of its hello):
// beyond kFreeLineBytes it draws on the same shared budget as the lines still arriving, and is
// given back when this goes.
class KeptMemory {
  public:
    KeptMemory() = default;
    // Throws ProtoErr::bad, as a line past the budget does, when the budget cannot take it.
    explicit KeptMemory(std::size_t bytes);
    KeptMemory(KeptMemory&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
    KeptMemory& operator=(KeptMemory&& other) noexcept;
    ~KeptMemory();

  private:
    std::size_t held_ = 0;
};

// The objects and arrays a line opens, as the receiver counts them against kMaxLineContainers
// (every "{" and "[", inside strings too); counting stops past kMaxLineContainers.
std::size_t containersIn(std::string_view line);

// A connection's deadlines, fixed when it is made.
struct ConnTimeouts {
    static constexpr std::chrono::milliseconds kConnect{10000};
    static constexpr std::chrono::milliseconds kIdle{60000};
    std::chrono::milliseconds connect = kConnect;  // outgoing: from start to ready
    std::chrono::milliseconds idle = kIdle;        // a pending read or send with no progress
};

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    using Timeouts = ConnTimeouts;

    static std::shared_ptr<Conn> make(std::shared_ptr<TcpConnection> c, std::string tag,
                                      Timeouts timeouts = {});

    void start();
    asio::awaitable<void> waitReady();
    // flushNow false may hold the block back to go out with the next send or before the next
    // receive, so that a size field, a small file and its "file_done" share one system call.
    asio::awaitable<void> sendBlocking(std::span<const std::uint8_t> data, bool flushNow = true);
    asio::awaitable<void> flush();
    // Output sent while held is sealed and kept, not written, until releaseOutput(), even across
    // receives: the next small file is read and sealed while the answer to the last one travels.
    void holdOutput() { held_ = true; }
    asio::awaitable<void> releaseOutput();
    asio::awaitable<void> sendLine(Json object);  // by value: the awaitable may outlive a temporary
    asio::awaitable<Json> recvLine();
    // Waits for a whole line, checked against the line bounds, and returns it in place (without
    // its line feed); it stays valid until consumeLine().
    asio::awaitable<std::string_view> waitLine();
    void consumeLine(std::string_view line);
    asio::awaitable<std::vector<std::uint8_t>> recvExactly(std::size_t n);
    asio::awaitable<std::uint64_t> recvUInt64();
    asio::awaitable<void> pull();
    // Sends `size` bytes of the open file `fd` as blocks of kFileBlock, one record each; throws
    // Errc::fileChanged when the file holds fewer or more bytes. onBlock gets each block's length.
    // The callbacks are taken by value: the coroutine outlives a temporary.
    asio::awaitable<void> sendFileRun(int fd, std::int64_t size, std::function<void(std::size_t)> onBlock);
    // Writes exactly `count` bytes of the stream to the file descriptor `fd`.
    asio::awaitable<void> recvToFile(int fd, std::int64_t count,
                                     std::function<void(std::int64_t)> onProgress);

    void enableCrypto(std::span<const std::uint8_t> sharedData, bool clientSide);
    static crypto::Key hkdf(std::span<const std::uint8_t> secret, std::string_view info);
    static crypto::Nonce nonce(std::uint64_t counter);
    // Bytes of the shared line budget held now, over all connections.
    static std::size_t lineBudgetInUse();
    // Test hook: a smaller shared budget (kLineBudget by default).
    static void setLineBudgetForTest(std::size_t bytes);

    // Plaintext received and not yet consumed.
    ByteBuffer& buffer() { return buf_; }
    const std::shared_ptr<TcpConnection> c;
    const std::string tag;
    const Timeouts timeouts;

    std::uint64_t sendCounter() const { return sealer_ ? sealer_->counter : 0; }
    std::uint64_t recvCounter() const { return opener_ ? opener_->counter : 0; }
    // Bytes read from the socket so far; safe from any thread.
    std::uint64_t bytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
    // Bytes that have come in so far, also those the kernel holds for a read still waiting for
    // the rest of its record (on the connection's strand).
    std::uint64_t bytesArrived();
    // The key exchange installed keys; safe from any thread.
    bool keyed() const { return keyed_.load(std::memory_order_relaxed); }
    // Test hook: pretend `n` records have gone each way (nonce exhaustion).
    void setCountersForTest(std::uint64_t send, std::uint64_t recv) {
        if (sealer_) sealer_->counter = send;
        if (opener_) opener_->counter = recv;
    }

    ~Conn();

  private:
    Conn(std::shared_ptr<TcpConnection> conn, std::string tagText, Timeouts limits);
    void accountPending();
    void onState(ConnState state, std::exception_ptr error);
    asio::awaitable<void> pullRaw();
    asio::awaitable<void> pullRawSpinning();
    bool spinForReply(std::uint8_t* dst, std::size_t& n, std::error_code& ec);
    void appendRecord(std::span<const std::uint8_t> data);
    asio::awaitable<void> writeOut(std::span<const std::uint8_t> block);
    asio::awaitable<void> writeBlock(std::span<const std::uint8_t> block);
    asio::awaitable<std::size_t> readSome(std::uint8_t* dst, std::size_t n);
    // Reads exactly n bytes, asleep until the kernel holds them rather than woken per segment;
    // a failure of `ring` ends it before each read.
    asio::awaitable<void> recvWhole(std::uint8_t* dst, std::size_t n, StageRing* ring);
    void setLowWater(std::size_t n);
    // Completes the socket operation in progress with an error; safe from any thread.
    void interruptIo();
    asio::awaitable<void> sendFileBlocks(int fd, std::int64_t size,
                                         const std::function<void(std::size_t)>& onBlock);
    // The large-file pipeline (file_pipeline.cpp).
    asio::awaitable<void> sendFileRecords(int fd, std::int64_t size,
                                          const std::function<void(std::size_t)>& onBlock);
    asio::awaitable<void> recvFileRecords(int fd, std::int64_t count, std::int64_t& written,
                                          const std::function<void(std::int64_t)>& onProgress);
    void openRecord(std::span<const std::uint8_t> body);
    // A long record, opened in place when nothing waits in front of it.
    void openLongRecord(std::size_t len);
    void ioStarted();
    void ioFinished();
    asio::awaitable<void> watchdog();

    // First member, so that it runs after the buffers are gone: a connection that held a long
    // line gives the freed memory back to the system.
    struct TrimOnExit {
        bool armed = false;
        ~TrimOnExit();
    } trim_;
    std::size_t budgetHeld_ = 0;
    // Written on the strand only; read from others to rank connections by their progress.
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<bool> keyed_{false};
    std::uint64_t bytesSent_ = 0;  // also within a block still being written

    ByteBuffer buf_;
    ByteBuffer raw_;
    ByteBuffer out_;
    AlignedBytes fileBlock_;
    std::size_t lowWater_ = 1;

    std::mutex lock_;
    bool isReady_ = false;
    std::exception_ptr failure_;
    asio::steady_timer readyEvent_;

    std::optional<record::Sealer> sealer_;
    std::optional<record::Opener> opener_;

    bool awaitingReply_ = false;
    bool held_ = false;
    static constexpr auto kReplySpinLong = std::chrono::microseconds(300);
    std::chrono::steady_clock::duration replySpin_ = kReplySpinLong;
    int pendingIo_ = 0;
    bool watchdogRunning_ = false;
    bool idleExpired_ = false;
    std::chrono::steady_clock::time_point ioDeadline_;
    // What the watchdog saw last: any change of it is progress, within a record too.
    struct Motion {
        std::uint64_t sent = 0;
        int queuedIn = 0, queuedOut = 0;
        bool operator==(const Motion&) const = default;
    };
    Motion motion();
    asio::steady_timer idleTimer_;
};

}  // namespace lobbit
