// Records as our peer seals them, through the record layer, for tests that play that peer on a
// plain socket; and the 8-byte size field that goes before a file's bytes.
#pragma once

#include "connection/big_endian.hpp"
#include "connection/conn.hpp"
#include "connection/record.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace lobbit::test {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file's size as it travels: 8 bytes, big-endian.
inline std::array<std::uint8_t, 8> sizeField(std::uint64_t v) {
    return bigEndian::bytes(v);
}

class RecordSealer {
  public:
    explicit RecordSealer(const crypto::Key& key) : sealer_(key) {}

    // One record carrying `plain`, under the next counter.
    Bytes record(std::span<const std::uint8_t> plain) {
        Bytes rec(plain.size() + record::kOverhead);
        sealer_.seal(plain, rec.data());
        return rec;
    }
    Bytes record(std::string_view plain) { return record(bytesOf(plain)); }
    // The records a sender makes of a file's bytes, one per block.
    std::vector<Bytes> fileRecords(std::string_view data) {
        std::vector<Bytes> out;
        for (std::size_t at = 0; at < data.size(); at += kFileBlock)
            out.push_back(record(data.substr(at, kFileBlock)));
        return out;
    }
    std::uint64_t counter() const { return sealer_.counter; }

  private:
    record::Sealer sealer_;
};

}  // namespace lobbit::test
