// A growable byte queue: appended at the back, consumed from the front, storage reused and
// never zero-filled (it sits on the hot path of every received byte).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace lobbit {

// The kernel copies into a destination a few bytes past a page boundary at a third of its usual
// speed; storage that system calls fill starts on this alignment.
inline constexpr std::size_t kCopyAlign = 64;

struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{kCopyAlign}); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedFree>;

inline AlignedBytes allocAligned(std::size_t n) {
    return AlignedBytes(static_cast<std::uint8_t*>(::operator new[](n, std::align_val_t{kCopyAlign})));
}

class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& o) noexcept
        : store_(std::move(o.store_)),
          cap_(std::exchange(o.cap_, 0)),
          head_(std::exchange(o.head_, 0)),
          tail_(std::exchange(o.tail_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        store_ = std::move(o.store_);
        cap_ = std::exchange(o.cap_, 0);
        head_ = std::exchange(o.head_, 0);
        tail_ = std::exchange(o.tail_, 0);
        return *this;
    }
    // Empties without giving the storage back.
    void clear() { head_ = tail_ = 0; }

    std::size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    const std::uint8_t* data() const { return store_.get() + head_; }
    std::span<const std::uint8_t> view() const { return {data(), size()}; }
    std::size_t capacity() const { return cap_; }

    // Room for n more bytes at the back; commit() how many were written.
    std::uint8_t* prepare(std::size_t n) {
        if (cap_ - tail_ < n) makeRoom(n);
        return store_.get() + tail_;
    }
    void commit(std::size_t n) { tail_ += n; }

    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    void consume(std::size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
    }

    // Forgets the last n bytes.
    void dropBack(std::size_t n) {
        tail_ -= n;
        if (head_ == tail_) head_ = tail_ = 0;
    }

    // Gives back storage grown for an unusually large message.
    void shrinkTo(std::size_t limit) {
        if (cap_ <= limit || size() > limit) return;
        auto fresh = allocAligned(limit);
        if (size() > 0) std::memcpy(fresh.get(), data(), size());
        tail_ = size();
        head_ = 0;
        store_ = std::move(fresh);
        cap_ = limit;
    }

  private:
    void makeRoom(std::size_t n) {
        std::size_t used = size();
        if (cap_ - used >= n && head_ > 0) {
            std::memmove(store_.get(), data(), used);
        } else {
            std::size_t want = cap_ ? cap_ : 4096;
            while (want - used < n) want *= 2;
            auto fresh = allocAligned(want);
            if (used > 0) std::memcpy(fresh.get(), data(), used);
            store_ = std::move(fresh);
            cap_ = want;
        }
        head_ = 0;
        tail_ = used;
    }

    AlignedBytes store_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace lobbit
