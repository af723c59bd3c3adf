/*
 * Runs a receiver and a sender in one process, joined over the loopback address, and checks that
 * what was saved equals what was sent. The calling thread drives the steps in order: start the
 * listener, wait for its port, write a random file, send it, wait for the end, find the copy and
 * compare. The network side reports back through a semaphore and a path guarded by a mutex.
 * Progress and errors go to stderr, the verdict to stdout.
 */
#include "selftest.hpp"

#include "connection/errors.hpp"
#include "connection/unique_fd.hpp"
#include "discovery/net.hpp"
#include "runtime.hpp"
#include "transfer/save_folder.hpp"
#include "transfer/sender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <semaphore>

namespace lobbit::selftest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool isCopyName(const std::string& name) {
    // lobbit-selftest.bin or lobbit-selftest-N.bin
    const std::string stem = "lobbit-selftest", ext = ".bin";
    if (name == kFileName) return true;
    if (name.rfind(stem + "-", 0) != 0 || !name.ends_with(ext)) return false;
    // For lobbit-selftest-12.bin, 22 characters long, this takes 22 - 15 - 1 - 4 = 2 characters
    // from position 16, "12". The prefix ends in a dash and the extension starts with a dot, so
    // they cannot overlap and the length cannot go below zero; lobbit-selftest-.bin leaves nothing
    // and is refused.
    std::string digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<fs::path> findCopy(const fs::path& folder, const std::optional<fs::path>& reported) {
    std::error_code ec;
    if (reported && fs::is_regular_file(*reported, ec)) return reported;
    std::vector<std::string> names;
    // An error ends the scan instead of throwing, and the names collected so far still count.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isCopyName(name)) names.push_back(name);
    }
    // The plain name, 19 characters, comes before one with "-2", 21 characters. Names of equal
    // length keep the order the directory gave them, which is unspecified.
    std::stable_sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
    if (names.empty()) return std::nullopt;
    return folder / names.front();
}

int verdict(const fs::path& copy, const std::vector<char>& sent, const fs::path& original) {
    std::ifstream in(copy, std::ios::binary);
    // A copy that cannot be opened reads as empty and so fails the comparison. On a mismatch both
    // files stay on disk for a look.
    std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got == sent) {
        std::error_code ignored;
        fs::remove(original, ignored);
        fs::remove(copy, ignored);
        std::printf("PASS: приём и сохранение корректны (%zu байт)\n", got.size());
        return 0;
    }
    std::printf("FAIL: содержимое не совпало (%zu != %zu)\n", got.size(), sent.size());
    return 1;
}

int run() {
    err("selftest: запуск...\n");
    std::counting_semaphore<> done(0);
    std::mutex lock;
    std::optional<fs::path> reported;
    Runtime runtime;  // stops before the objects above go
    Net::Options options;
    options.connectionExecutor = [&runtime] { return runtime.nextExecutor(); };
    auto net = Net::make(runtime.executor(), options);

    net->call([&] {
        net->setOnEvent([&](const NetEvent& ev) {
            if (auto* r = std::get_if<event::Reveal>(&ev); r && !r->items.empty()) {
                std::lock_guard guard(lock);
                reported = r->items.front();
            }
            // Only a completed reception counts here; one that fails leaves the wait below to the
            // sender's error or the timeout.
            if (auto* t = std::get_if<event::Transfer>(&ev); t && t->info.incoming && t->info.done)
                done.release();
        });
        if (!net->hasListener()) net->startListener(false);
        return true;
    });

    std::uint16_t port = 0;
    // Up to 100 tries, 100 ms apart, give the listener about ten seconds; 0 means it has no port
    // yet.
    for (int i = 0; i < 100; ++i) {
        port = net->call([&] { return net->myPort().value_or(0); });
        if (port != 0) break;
        std::this_thread::sleep_for(100ms);
    }
    if (port == 0) {
        err("selftest: слушатель не поднялся\n");
        return 1;
    }
    err("selftest: слушатель на порту " + std::to_string(port) + "\n");

    std::vector<char> bytes(kFileSize);
    // Fresh random content on each run keeps a copy left by an earlier run from passing as this
    // one's.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path original = fs::temp_directory_path() / kFileName;
    {
        // A link planted at the shared temporary path is not followed.
        UniqueFd out(::open(original.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool written = static_cast<bool>(out);
        // write() may take only part of the data: after 100000 of the 300000 bytes the next call
        // starts there and asks for the other 200000. An interrupted call is repeated; a result of
        // zero or another error ends the loop as a failure.
        for (std::size_t at = 0; written && at < bytes.size();) {
            ssize_t n = ::write(out.get(), bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) at += static_cast<std::size_t>(n);
        }
        if (!written) {
            err("selftest: не создал тестовый файл: " +
                describe(std::system_error(errno, std::generic_category())) + "\n");
            return 1;
        }
    }

    auto conn = Conn::make(TcpConnection::toHost(runtime.nextExecutor(), "127.0.0.1", port), "");
    std::vector<SendItem> items{{original, kFileName, std::int64_t(kFileSize)}};
    asio::co_spawn(conn->c->strand(),
                   runSend(conn, net->myId, net->myName, items, "", "", false, [](std::int64_t) {}),
                   [&](std::exception_ptr e) {
                       if (!e) return;
                       err("selftest: отправка упала: " + describe(e) + "\n");
                       // A failed send wakes the waiting thread too, instead of leaving it to the
                       // full timeout; the search for the copy then decides the result.
                       done.release();
                   });

    if (!done.try_acquire_for(30s)) {
        err("selftest: таймаут ожидания приёма\n");
        return 1;
    }
    // The reveal event, naming the saved copy, follows the final row at once.
    std::optional<fs::path> known;
    // The path may lag behind the semaphore, so it is polled for about a second. If it still has
    // not come, findCopy goes by name alone.
    for (int i = 0; i < 100 && !known; ++i) {
        {
            std::lock_guard guard(lock);
            known = reported;
        }
        if (!known) std::this_thread::sleep_for(10ms);
    }
    auto copy = findCopy(net->saveFolder(), known);
    std::error_code ec;
    if (!copy || !fs::is_regular_file(*copy, ec)) {
        err("selftest: файл не найден в " + net->saveFolder().string() + "\n");
        return 1;
    }
    return verdict(*copy, bytes, original);
}

}  // namespace lobbit::selftest
