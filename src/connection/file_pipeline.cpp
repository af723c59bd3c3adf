// The data run of a large file: the record of each block passes a StageRing of aligned slots.
// Sending, a stage thread reads and seals blocks while the connection's coroutine sends the
// records before them, and seals later blocks itself whenever the next record is not ready yet;
// receiving, the coroutine receives and opens each record while a stage thread writes the ones
// before it to the file. Each block is touched by two cores at most.
#include "connection/file_pipeline.hpp"

#include "connection/conn.hpp"
#include "connection/errors.hpp"
#include "connection/proto_err.hpp"
#include "connection/stage_ring.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

namespace lobbit {

namespace fileio {

std::size_t readSome(int fd, std::uint8_t* into, std::size_t want, std::int64_t at) {
    for (;;) {
        ssize_t n = at < 0 ? ::read(fd, into, want) : ::pread(fd, into, want, off_t(at));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
}

std::size_t readFull(int fd, std::uint8_t* into, std::size_t want, std::int64_t at) {
    std::size_t got = 0;
    while (got < want) {
        std::size_t n = readSome(fd, into + got, want - got, at < 0 ? at : at + std::int64_t(got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace fileio

namespace {

constexpr std::size_t kRecordMax = kFileBlock + record::kOverhead;
// The sender reads a block at this aligned offset, with its header just before it.
constexpr std::size_t kDataAt = kCopyAlign;
constexpr std::size_t kSlotBytes = kDataAt + kFileBlock + crypto::kTagSize;

using Slots = std::array<AlignedBytes, StageRing::kSlots>;

Slots makeSlots(std::size_t bytes) {
    Slots slots;
    for (auto& s : slots) s = allocAligned(bytes);
    return slots;
}

}  // namespace

asio::awaitable<void> Conn::sendFileRecords(int fd, std::int64_t size,
                                            const std::function<void(std::size_t)>& onBlock) {
    const std::uint64_t blocks = (static_cast<std::uint64_t>(size) + kFileBlock - 1) / kFileBlock;
    sealer_->reserve(blocks);
    // Read ahead in bigger steps where the file system reads ahead at all.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    co_await flush();  // the size field goes first

    Slots slots = makeSlots(kSlotBytes);
    auto lengthOf = [size](std::uint64_t b) {
        return static_cast<std::size_t>(
            std::min<std::int64_t>(kFileBlock, size - std::int64_t(b * kFileBlock)));
    };
    // Reading and sealing cost twice what sending does: the coroutine, rather than wait for the
    // stage thread, reads and seals a later block itself, so that two cores share that work and
    // a stage thread held up by the scheduler does not hold up the run. Whichever thread claims a
    // block reads and seals it, under its own copy of the sealer at that block's counter, so that
    // the cipher finds the block in that core's cache.
    const std::uint64_t first = sealer_->counter;
    // However the run ends, no later record takes a counter one of its blocks may have had.
    struct PastTheRun {
        record::Sealer& sealer;
        std::uint64_t end;
        ~PastTheRun() { sealer.counter = end; }
    } pastTheRun{*sealer_, first + blocks};
    record::Sealer stageSealer = sealer_->copy();
    record::Sealer ownSealer = sealer_->copy();
    std::array<std::atomic<std::uint64_t>, StageRing::kSlots> claimed{};  // the slot's block + 1
    auto claim = [&](std::uint64_t b) {
        std::uint64_t before = b >= StageRing::kSlots ? b + 1 - StageRing::kSlots : 0;
        return claimed[b % StageRing::kSlots].compare_exchange_strong(before, b + 1);
    };
    auto readSeal = [&, fd, blocks](record::Sealer& sealer, std::uint64_t b) {
        const std::size_t want = lengthOf(b);
        std::uint8_t* slot = slots[b % StageRing::kSlots].get();
        const std::int64_t at = std::int64_t(b * kFileBlock);
        if (fileio::readFull(fd, slot + kDataAt, want, at) != want) throw std::system_error(Errc::fileChanged);
        std::uint8_t probe;
        if (b + 1 == blocks && fileio::readFull(fd, &probe, 1, size) != 0)
            throw std::system_error(Errc::fileChanged);
        sealer.counter = first + b;
        sealer.sealInPlace(slot + kDataAt - record::kHeaderSize, want);
    };
    auto readSealStep = [&](std::uint64_t b, std::size_t) {
        if (claim(b)) readSeal(stageSealer, b);
    };
    StageRing ring(c->strand(), 1, {readSealStep}, [this] { interruptIo(); });
    ring.close(blocks);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // Every block before b has gone, so the slots of the next kSlots blocks are free.
        for (std::uint64_t next = b; next < std::min(blocks, b + StageRing::kSlots) && !ring.ready(b); ++next)
            if (claim(next)) readSeal(ownSealer, next);
        co_await ring.waitFor(b);
        const std::size_t n = lengthOf(b);
        try {
            co_await writeBlock(
                {slots[b % StageRing::kSlots].get() + kDataAt - record::kHeaderSize, n + record::kOverhead});
        } catch (...) {
            ring.check();  // a stage's failure interrupted the send: that failure is the cause
            throw;
        }
        ring.done();
        if (onBlock) onBlock(n);
    }
    co_await ring.drain();
}

asio::awaitable<void> Conn::recvFileRecords(int fd, std::int64_t count, std::int64_t& written,
                                            const std::function<void(std::int64_t)>& onProgress) {
    Slots slots = makeSlots(kRecordMax);
    std::array<std::size_t, StageRing::kSlots> plainLen{};
    record::Opener& opener = *opener_;
    // Opened here as soon as it is whole, while the bytes are still in this core's cache, and
    // written on the stage thread. The counter moves only for a record whose tag matched, and
    // the write thread sees only opened records.
    auto openHere = [&](std::size_t s, std::size_t len) {
        std::uint8_t* body = slots[s].get() + record::kHeaderSize;
        plainLen[s] = opener.open({body, len}, body);
    };
    auto writeStep = [&, fd](std::uint64_t, std::size_t s) {
        fileio::writeAll(fd, slots[s].get() + record::kHeaderSize, plainLen[s]);
    };
    struct LowWaterBack {
        Conn& conn;
        ~LowWaterBack() { conn.setLowWater(1); }
    } lowWaterBack{*this};

    std::optional<StageRing> ring;
    ring.emplace(c->strand(), 0, std::vector<StageRing::Step>{writeStep},
                 [this] { interruptIo(); });
    std::uint64_t reported = 0;
    auto report = [&] {
        // Progress only for records that have been opened and written.
        for (const std::uint64_t done = ring->finished(); reported < done; ++reported) {
            written += std::int64_t(plainLen[reported % StageRing::kSlots]);
            if (onProgress) onProgress(written);
        }
    };
    std::int64_t queued = written;
    std::uint64_t item = 0;
    std::size_t have = 0;  // bytes of the current record already in its slot (a record left behind)
    try {
        while (queued < count) {
            co_await ring->waitFor(item);
            report();
            const std::size_t s = item % StageRing::kSlots;
            std::uint8_t* slot = slots[s].get();
            // The record a sender makes of the next block; anything else is left to pull().
            const std::size_t expect =
                static_cast<std::size_t>(std::min<std::int64_t>(kFileBlock, count - queued)) +
                record::kOverhead;
            have = std::min(raw_.size(), expect);
            std::copy_n(raw_.data(), have, slot);
            raw_.consume(have);
            if (have < record::kHeaderSize) {
                co_await recvWhole(slot + have, expect - have, &*ring);
                have = expect;
            }
            const std::size_t len = record::bodyLength(slot);
            if (len + record::kHeaderSize != expect) break;
            if (have < expect) co_await recvWhole(slot + have, expect - have, &*ring);
            have = 0;
            openHere(s, len);
            ring->done();
            queued += std::int64_t(len - crypto::kTagSize);
            ++item;
        }
    } catch (...) {
        ring->check();  // a stage's failure interrupted the receive: that failure is the cause
        throw;
    }
    ring->close(item);
    co_await ring->drain();
    report();
    ring.reset();
    if (have > 0) {
        // Bytes of a record of another shape go back in front of whatever followed them.
        ByteBuffer rest;
        rest.append({slots[item % StageRing::kSlots].get(), have});
        rest.append(raw_.view());
        std::swap(raw_, rest);
    }
}

}  // namespace lobbit
