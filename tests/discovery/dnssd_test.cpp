// DNS-SD facility: mode parsing, and a live advertise/browse/resolve round trip between two embedded
// stacks in this process. The live part runs in a network namespace of its own holding only a
// loopback interface, so no mDNS packet can leave the machine (and parallel tests do not meet it).
#include "discovery/dnssd.hpp"

#include "discovery/dnssd_stack.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lobbit::dnssd {
namespace {

using namespace std::chrono_literals;

TEST(DnssdParseMode, KnownWordsAndGarbage) {
    EXPECT_EQ(parseMode("auto"), Mode::automatic);
    EXPECT_EQ(parseMode("system"), Mode::system);
    EXPECT_EQ(parseMode("embedded"), Mode::embedded);
    for (const char* garbage : {"", "garbage", "Auto", "automatic", "embedded ", "daemon"}) {
        EXPECT_THROW(parseMode(garbage), std::invalid_argument) << '"' << garbage << '"';
    }
}

// Avahi's own texts ("Daemon connection failed") are English; a user reads every one in Russian,
// naming nothing Latin but the protocol, the daemon, the bus and the library.
TEST(DnssdErrorTexts, EveryAvahiErrorIsRussian) {
    for (int code = AVAHI_ERR_FAILURE; code > AVAHI_ERR_MAX; --code) {
        std::string text = detail::unavailableMessage(code);
        for (const char* name : {"DNS-SD", "avahi-daemon", "Avahi", "D-Bus"})
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
                text.erase(at, std::strlen(name));
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); }))
            << code << ": " << detail::unavailableMessage(code);
    }
    EXPECT_EQ(detail::unavailableMessage(AVAHI_ERR_DISCONNECTED),
              "служба DNS-SD недоступна: связь с avahi-daemon потеряна");
}

// Runs `body` on a thread moved into a new network namespace with its loopback up. Threads started
// from there (Avahi's poll threads) and sockets opened there stay in it. Returns why it could not.
std::string inPrivateNetwork(const std::function<void()>& body) {
    std::string failure;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure =
                std::string("cannot make a private network namespace (needs root): ") + std::strerror(errno);
            return;
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) close(fd);
        if (!up) {
            failure = std::string("cannot bring up lo in the private namespace: ") + std::strerror(errno);
            return;
        }
        body();
    });
    worker.join();
    return failure;
}

// What the callbacks saw; they run on Avahi's threads.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ServiceRef> services;
    std::vector<std::string> failures;
    bool resolved = false;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string resolveError;

    // Waits until `ready` holds (under the lock) or the deadline passes.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, ready);
    }

    std::optional<ServiceRef> find(const std::string& name) {
        for (const auto& service : services) {
            if (service.name == name && service.type == kServiceType) return service;
        }
        return std::nullopt;
    }
};

TEST(DnssdEmbedded, AdvertiseBrowseResolveWithdraw) {
    std::string skip;
    const std::string failure = inPrivateNetwork([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;  // for the whole round trip
        Observed seen;  // first in, last out: callbacks may run until the backends are gone
        std::shared_ptr<Backend> advertiser;
        std::shared_ptr<Backend> browser;
        try {
            advertiser = makeBackend(Mode::embedded);
            EXPECT_STREQ(advertiser->kind(), "embedded");  // waits for the stack: throws if it cannot start
        } catch (const std::runtime_error& e) {
            skip = std::string("the embedded mDNS stack cannot start here: ") + e.what();
            return;
        }
        try {
            browser = makeBackend(Mode::embedded);
            browser->kind();
        } catch (const std::runtime_error& e) {
            skip = std::string("a second embedded mDNS stack cannot start in one process: ") + e.what();
            return;
        }

        auto onFail = [&](const std::string& why) {
            std::lock_guard lock(seen.mutex);
            seen.failures.push_back(why);
            seen.changed.notify_all();
        };
        auto onResolved = [&](std::vector<asio::ip::tcp::endpoint> endpoints, const std::string& error) {
            std::lock_guard lock(seen.mutex);
            seen.resolved = true;
            seen.endpoints = std::move(endpoints);
            seen.resolveError = error;
            seen.changed.notify_all();
        };
        auto browse = browser->browse(
            [&](const std::vector<ServiceRef>& all) {
                std::lock_guard lock(seen.mutex);
                seen.services = all;
                seen.changed.notify_all();
            },
            onFail);
        const std::string wanted = "dnssd-test " + std::to_string(getpid());
        constexpr std::uint16_t kPort = 47123;
        auto first = advertiser->advertise(wanted, kPort, onFail);
        // The same name twice on one responder: the second one has to move aside.
        auto second = advertiser->advertise(wanted, kPort + 1, onFail);

        ASSERT_TRUE(seen.waitUntil(deadline, [&] {
            return seen.find(first->name()) && seen.find(second->name());
        })) << "the browser did not see both advertisements";
        EXPECT_NE(first->name(), second->name());
        const ServiceRef service = *seen.find(first->name());
        EXPECT_EQ(service.domain, kDomain);
        EXPECT_EQ(service.interface, static_cast<int>(if_nametoindex("lo")));

        browser->resolve(service, 3000, onResolved);
        ASSERT_TRUE(seen.waitUntil(deadline, [&] { return seen.resolved; })) << "resolve never answered";
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.resolveError, "");
            const asio::ip::tcp::endpoint expected(asio::ip::make_address("127.0.0.1"), kPort);
            EXPECT_NE(std::find(seen.endpoints.begin(), seen.endpoints.end(), expected),
                      seen.endpoints.end());
            seen.resolved = false;
        }

        // Nothing by that name: the caller still hears back once, with the reason.
        ServiceRef missing = service;
        missing.name = "dnssd-test nobody";
        browser->resolve(missing, 500, onResolved);
        ASSERT_TRUE(seen.waitUntil(deadline, [&] { return seen.resolved; })) << "resolve ignored its timeout";
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_TRUE(seen.endpoints.empty());
            EXPECT_EQ(seen.resolveError, "устройство не найдено в сети");
        }

        // Withdrawing sends goodbyes: the browser drops the service well before its TTL.
        const std::string gone = first->name();
        first.reset();
        EXPECT_TRUE(seen.waitUntil(deadline, [&] { return !seen.find(gone); })) << "withdrawal not seen";

        // Handles may outlive their backend; nothing calls back after the backend is gone.
        advertiser.reset();
        browser.reset();
        second.reset();
        browse.reset();
        std::lock_guard lock(seen.mutex);
        EXPECT_TRUE(seen.failures.empty()) << seen.failures.front();
    });
    if (!failure.empty()) GTEST_SKIP() << failure;
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace lobbit::dnssd
