// The bare cost of the record cipher: core-seconds per GiB to seal and to open records of a
// file block in place, through the same record layer the transfers use, with no I/O. The
// transfer benchmark adds these to the plaintext tool's CPU to get the floor of each side.
//
//   cipher_cost [--quick]   prints "seal S" and "open O" lines, core-seconds per GiB
#include "connection/conn.hpp"
#include "connection/record.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace lobbit;

namespace {

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::uint64_t total = quick ? (64ull << 20) : (1ull << 30);
    const std::size_t n = kFileBlock;
    const std::uint64_t records = total / n;
    crypto::Key key{};
    key[0] = 7;
    auto rec = allocAligned(n + record::kOverhead);
    std::memset(rec.get(), 0x5a, n + record::kOverhead);
    double seal = 1e9, open = 1e9;
    // Best of three: the machine's other load comes and goes.
    for (int round = 0; round < (quick ? 1 : 3); ++round) {
        record::Sealer sealer(key);
        record::Opener opener(key);
        double sealed = 0, opened = 0;
        for (std::uint64_t r = 0; r < records; ++r) {
            double t0 = threadCpu();
            sealer.sealInPlace(rec.get(), n);
            double t1 = threadCpu();
            std::uint8_t* body = rec.get() + record::kHeaderSize;
            opener.open({body, n + crypto::kTagSize}, body);
            double t2 = threadCpu();
            sealed += t1 - t0;
            opened += t2 - t1;
        }
        const double perGib = double(1ull << 30) / double(records * n);
        seal = std::min(seal, sealed * perGib);
        open = std::min(open, opened * perGib);
    }
    std::printf("seal %.4f\nopen %.4f\n", seal, open);
    return 0;
}
