// A file's data run in both directions of Conn, over real loopback sockets, against a raw peer
// that seals and opens its records with the record layer.
#include "connection/conn.hpp"
#include "connection/errors.hpp"
#include "connection/proto_err.hpp"
#include "connection/record.hpp"
#include "support/loopback.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace lobbit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;
using test::Bytes;

// How the peer hands its records to the socket, one write per chunk.
enum class Delivery { burst, perRecord, twoPerSegment, boundariesByteByByte };

std::vector<Bytes> chunksOf(const std::vector<Bytes>& records, Delivery how) {
    std::vector<Bytes> out;
    auto add = [&](const std::uint8_t* p, std::size_t n) { out.emplace_back(p, p + n); };
    switch (how) {
        case Delivery::burst:
            out.emplace_back();
            for (const auto& r : records) out.back().insert(out.back().end(), r.begin(), r.end());
            break;
        case Delivery::perRecord:
            out = records;
            break;
        case Delivery::twoPerSegment:
            for (std::size_t i = 0; i < records.size(); i += 2) {
                out.push_back(records[i]);
                if (i + 1 < records.size())
                    out.back().insert(out.back().end(), records[i + 1].begin(), records[i + 1].end());
            }
            break;
        case Delivery::boundariesByteByByte:
            // Every split of a header and of a record's first and last bytes.
            for (const auto& r : records) {
                const std::size_t edge = std::min<std::size_t>(24, r.size() / 2);
                for (std::size_t i = 0; i < edge; ++i) add(r.data() + i, 1);
                if (r.size() > 2 * edge) add(r.data() + edge, r.size() - 2 * edge);
                for (std::size_t i = r.size() - edge; i < r.size(); ++i) add(r.data() + i, 1);
            }
            break;
    }
    return out;
}

// Runs `work` on a thread of its own; whatever it throws once the connection is gone is expected.
class PeerThread {
  public:
    explicit PeerThread(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              try {
                  work();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    ~PeerThread() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::exception_ptr error() {
        join();
        return error_;
    }

  private:
    std::exception_ptr error_;
    std::thread thread_;
};

std::string descriptionOf(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const ProtoErr& p) {
        return p.description();
    } catch (const std::system_error& s) {
        return "system_error " + std::to_string(s.code().value());
    } catch (const std::exception& x) {
        return x.what();
    }
    return "";
}

class FileRunTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void fresh() {
        // Short enough that a run left waiting fails soon, long beyond any pause of a real one.
        raw = test::acceptedConn(io, {.idle = std::chrono::seconds(5)});
        raw->conn->enableCrypto(secret, false);
        peerSealer.emplace(c2s);
    }
    int create(const fs::path& path) {
        files.emplace_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return files.back();
    }
    // A file holding `data`, open for reading.
    int source(const std::string& data) {
        test::writeFile(tmp / "src", data);
        files.push_back(::open((tmp / "src").c_str(), O_RDONLY | O_CLOEXEC));
        return files.back();
    }
    // Reads whatever comes until the connection ends.
    void drain() {
        for (;;) raw->read(65536);
    }
    void TearDown() override {
        for (int fd : files) ::close(fd);
    }

    struct Received {
        std::exception_ptr error;
        std::vector<std::int64_t> progress;
    };
    Received receive(int fd, std::int64_t count, std::function<void(std::int64_t)> also = nullptr) {
        Received r;
        // Outlives the coroutine, which holds it by reference.
        const std::function<void(std::int64_t)> onProgress = [&](std::int64_t w) {
            r.progress.push_back(w);
            if (also) also(w);
        };
        try {
            test::runOn(raw->conn, [&] { return raw->conn->recvToFile(fd, count, onProgress); });
        } catch (...) {
            r.error = std::current_exception();
        }
        return r;
    }

    test::IoThreads io{3};
    test::TempDir tmp;
    std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 0x42);
    crypto::Key c2s = Conn::hkdf(secret, kInfoClientToServer);
    crypto::Key s2c = Conn::hkdf(secret, kInfoServerToClient);
    std::unique_ptr<test::RawPeer> raw;
    std::optional<test::RecordSealer> peerSealer;
    std::vector<int> files;
};

const std::size_t kSizes[] = {2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 123};

TEST_F(FileRunTest, ReceivedFileIsExactWhateverTheSizeAndTheSegments) {
    const std::pair<Delivery, const char*> deliveries[] = {
        {Delivery::burst, "one burst"},
        {Delivery::perRecord, "record by record"},
        {Delivery::twoPerSegment, "two records per segment"},
        {Delivery::boundariesByteByByte, "boundaries byte by byte"},
    };
    unsigned seed = 1;
    for (std::size_t size : kSizes) {
        for (auto [how, name] : deliveries) {
            SCOPED_TRACE(std::to_string(size) + ", " + name);
            fresh();
            const std::string data = test::patterned(size, ++seed);
            auto records = peerSealer->fileRecords(data);
            const std::size_t dataRecords = records.size();
            records.push_back(peerSealer->record("{\"t\":\"file_done\"}\n"));
            PeerThread peer([&, chunks = chunksOf(records, how)] {
                for (const auto& c : chunks) raw->send(std::span<const std::uint8_t>(c));
            });
            const fs::path out = tmp / ("f" + std::to_string(seed));
            Received r = receive(create(out), std::int64_t(size));
            ASSERT_EQ(r.error, nullptr) << descriptionOf(r.error);
            EXPECT_EQ(test::readFile(out), data);
            ASSERT_FALSE(r.progress.empty());
            EXPECT_EQ(r.progress.back(), std::int64_t(size));
            EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
            // What follows the data run stays for the next read.
            EXPECT_EQ(test::runOn(raw->conn, [&] { return raw->conn->recvLine(); })["t"], "file_done");
            EXPECT_EQ(raw->conn->recvCounter(), dataRecords + 1);
            EXPECT_EQ(peer.error(), nullptr);
        }
    }
}

TEST_F(FileRunTest, RecordThatDoesNotOpenEndsTheRunAtOnce) {
    // The sixth record of a 5 MiB file is bad.
    struct Case {
        const char* name;
        std::function<void(std::vector<Bytes>&)> spoil;
    };
    const Case cases[] = {
        {"one flipped bit", [](std::vector<Bytes>& r) { r[5][1000] ^= 0x10; }},
        {"fifth record replayed", [](std::vector<Bytes>& r) { r[5] = r[4]; }},
        {"tag flipped", [](std::vector<Bytes>& r) { r[5].back() ^= 1; }},
    };
    // Up to the bad record, so that nothing else could end the wait; or the whole run with what
    // follows it, so that a receiver that let the record pass would finish.
    for (const auto& c : cases)
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", whole run" : ", then waiting"));
            fresh();
            const std::string data = test::patterned(5 * kMiB, 9);
            auto records = peerSealer->fileRecords(data);
            c.spoil(records);
            if (whole)
                records.push_back(peerSealer->record("{\"t\":\"file_done\"}\n"));
            else
                records.resize(6);
            PeerThread peer([&] {
                for (const auto& rec : records) raw->send(std::span<const std::uint8_t>(rec));
            });
            Received r = receive(create(tmp / "bad"), std::int64_t(data.size()));
            EXPECT_EQ(descriptionOf(r.error), "Ошибка протокола: расшифровка не удалась");
            // Nothing of the bad record or after it counts as received.
            EXPECT_EQ(raw->conn->recvCounter(), 5u);
            for (std::int64_t p : r.progress) EXPECT_LE(p, std::int64_t(5 * kFileBlock));
            EXPECT_LE(fs::file_size(tmp / "bad"), 5 * kFileBlock);
            raw->conn->c->cancel();
        }
}

TEST_F(FileRunTest, CancelInTheMiddleOfAReceivedRunEndsIt) {
    const std::string data = test::patterned(8 * kMiB, 3);
    auto records = peerSealer->fileRecords(data);
    records.resize(4);  // then the peer waits
    PeerThread peer([&] {
        for (const auto& rec : records) raw->send(std::span<const std::uint8_t>(rec));
    });
    std::atomic<bool> some{false}, over{false};
    std::thread canceller([&] {
        while (!some && !over) std::this_thread::sleep_for(1ms);
        raw->conn->c->cancel();
    });
    Received r = receive(create(tmp / "part"), std::int64_t(data.size()), [&](std::int64_t) { some = true; });
    over = true;
    canceller.join();
    EXPECT_TRUE(some) << descriptionOf(r.error);
    EXPECT_NE(r.error, nullptr);
    EXPECT_TRUE(raw->conn->c->cancelled());
    // What was written is a prefix of the file.
    const std::string part = test::readFile(tmp / "part");
    EXPECT_EQ(part, data.substr(0, part.size()));
}

TEST_F(FileRunTest, DiskThatFillsDuringARunFailsWithItsError) {
    // A tmpfs of 1 MiB, mounted in a mount namespace of this thread's own, so that nothing
    // outlives the test whatever happens to it; the other threads write through the descriptor.
    const fs::path small = tmp / "small";
    fs::create_directories(small);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Written as it comes, and through the pipeline.
    for (const std::size_t size : {std::size_t(kLargeFile) - 1, 5 * kMiB}) {
        SCOPED_TRACE(size);
        fresh();
        const std::string data = test::patterned(size, 4);
        auto records = peerSealer->fileRecords(data);
        PeerThread peer([&] {
            for (const auto& rec : records) raw->send(std::span<const std::uint8_t>(rec));
        });
        Received r = receive(create(small / "big"), std::int64_t(data.size()));
        EXPECT_EQ(descriptionOf(r.error), "system_error " + std::to_string(ENOSPC));
        raw->conn->c->cancel();
        // The room comes back only once the file is closed too.
        ::close(files.back());
        files.pop_back();
        fs::remove(small / "big");
    }
}

// ---- the sending side ----------------------------------------------------------------------

TEST_F(FileRunTest, SentFileIsOneRecordPerBlockInOrder) {
    unsigned seed = 20;
    for (std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        fresh();
        const std::string data = test::patterned(size, ++seed);
        const fs::path src = tmp / ("s" + std::to_string(seed));
        test::writeFile(src, data);
        const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        files.push_back(fd);
        std::string got;
        std::vector<std::size_t> recordLengths;
        const std::uint64_t first = raw->conn->sendCounter();
        PeerThread peer([&] {
            record::Opener opener(s2c);
            opener.counter = first;
            while (got.size() < size) {
                auto header = raw->read(record::kHeaderSize);
                const std::size_t len = record::bodyLength(header.data());
                auto body = raw->read(len);
                const std::size_t n = opener.open(body, body.data());
                recordLengths.push_back(n);
                got.append(reinterpret_cast<const char*>(body.data()), n);
            }
        });
        std::vector<std::size_t> blocks;
        const std::function<void(std::size_t)> onBlock = [&](std::size_t n) { blocks.push_back(n); };
        test::runOn(raw->conn, [&] { return raw->conn->sendFileRun(fd, std::int64_t(size), onBlock); });
        ASSERT_EQ(peer.error(), nullptr) << descriptionOf(peer.error());
        EXPECT_EQ(got, data);
        std::vector<std::size_t> expect;
        for (std::size_t at = 0; at < size; at += kFileBlock)
            expect.push_back(std::min(kFileBlock, size - at));
        EXPECT_EQ(recordLengths, expect);
        EXPECT_EQ(blocks, expect);
        EXPECT_EQ(raw->conn->sendCounter(), first + expect.size());
    }
}

TEST_F(FileRunTest, SenderStoppedInTheMiddleOfALargeRunEndsWithTheStop) {
    const std::string data = test::patterned(16 * kMiB, 6);
    const int fd = source(data);
    PeerThread peer([&] { drain(); });
    int blocks = 0;
    const std::function<void(std::size_t)> onBlock = [&](std::size_t) {
        if (++blocks == 3) throw std::runtime_error("stopped by the user");
    };
    try {
        test::runOn(raw->conn,
                    [&] { return raw->conn->sendFileRun(fd, std::int64_t(data.size()), onBlock); });
        ADD_FAILURE() << "the run did not stop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stopped by the user");
    }
    EXPECT_EQ(blocks, 3);
    raw->conn->c->cancel();
}

TEST_F(FileRunTest, FileOfAnotherSizeThanAnnouncedFailsTheLargeRun) {
    // Announced sizes against a file of 3 MiB: a byte short at its end, a byte more, and blocks
    // missing well before the end, which either thread of the run may be the one to read.
    const std::int64_t kActual = 3 * kMiB;
    const std::int64_t announced[] = {kActual + 1, kActual - 1, kActual + 5 * std::int64_t(kFileBlock)};
    unsigned seed = 7;
    for (const std::int64_t size : announced) {
        SCOPED_TRACE(size);
        fresh();
        const int fd = source(test::patterned(std::size_t(kActual), ++seed));
        PeerThread peer([&] { drain(); });
        const std::function<void(std::size_t)> noBlock;
        const std::uint64_t before = raw->conn->sendCounter();
        try {
            test::runOn(raw->conn, [&] { return raw->conn->sendFileRun(fd, size, noBlock); });
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::fileChanged));
        }
        // Blocks sealed ahead of the failure keep their counters: nothing later may reuse one.
        EXPECT_GE(raw->conn->sendCounter(), before + (std::uint64_t(size) + kFileBlock - 1) / kFileBlock);
        raw->conn->c->cancel();
    }
}

}  // namespace
}  // namespace lobbit
