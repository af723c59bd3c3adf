// The watch beside a browse, over real UDP on loopback: what it hears joins the results the
// caller gets, a goodbye takes a device away (even one the stack still lists) and a record lapses
// with its TTL. The stack's side is a stand-in the test feeds by hand.
#include "discovery/mdns_watch.hpp"

#include "discovery/mdns_wire.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lobbit::dnssd::detail {
namespace {

using namespace std::chrono_literals;
using namespace wire;

// A UDP socket bound to `address`:`port` (0: any free port).
int boundSocket(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

class MdnsWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The watch's port, and a responder on another loopback address answering from that port,
        // as responders answer from 5353.
        const int probe = boundSocket("127.0.0.1", 0);
        ASSERT_GE(probe, 0);
        port_ = portOf(probe);
        ::close(probe);
        responder_ = boundSocket("127.0.0.2", port_);
        stranger_ = boundSocket("127.0.0.2", 0);
        ASSERT_GE(responder_, 0);
        ASSERT_GE(stranger_, 0);
        loopback_ = static_cast<int>(::if_nametoindex("lo"));

        BrowseFn stack = [this](Backend::ResultsFn results, Backend::ErrorFn) {
            std::lock_guard lock(mutex_);
            stackResults_ = std::move(results);
            return std::make_unique<Browse>();
        };
        browse_ = watchedBrowse(
            stack,
            [this](const std::vector<ServiceRef>& all) {
                std::lock_guard lock(mutex_);
                delivered_ = all;
                ++deliveries_;
                changed_.notify_all();
            },
            nullptr, WatchOptions{port_, "127.0.0.1"});
    }

    void TearDown() override {
        browse_.reset();
        ::close(responder_);
        ::close(stranger_);
    }

    void send(const Bytes& datagram, int from) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(
            ::sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
    }
    void answer(const Bytes& records, unsigned count, int from = -1) {
        send(header(kResponse, 0, 0, 0, count) + records, from < 0 ? responder_ : from);
    }

    // What the stack's browser would report.
    void stackLists(const std::vector<ServiceRef>& all) {
        Backend::ResultsFn results;
        {
            std::lock_guard lock(mutex_);
            results = stackResults_;
        }
        results(all);
    }

    ServiceRef seen(const std::string& instance) const {
        return {instance, kServiceType, kDomain, loopback_, 0};
    }

    // The instance names of the first delivery that makes `done` true, within a generous limit.
    std::vector<std::string> waitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        std::vector<std::string> names;
        changed_.wait_for(lock, 20s, [&] {
            names.clear();
            for (const auto& ref : delivered_) names.push_back(ref.name);
            return done(names);
        });
        return names;
    }
    static std::function<bool(const std::vector<std::string>&)> has(const std::string& name,
                                                                    bool present = true) {
        return [=](const std::vector<std::string>& names) {
            return (std::find(names.begin(), names.end(), name) != names.end()) == present;
        };
    }

    std::uint16_t port_ = 0;
    int responder_ = -1, stranger_ = -1, loopback_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    Backend::ResultsFn stackResults_;
    std::vector<ServiceRef> delivered_;
    int deliveries_ = 0;
    std::unique_ptr<Browse> browse_;
};

TEST_F(MdnsWatchTest, AdditionalRecordsOnlyListAndAGoodbyeRemoves) {
    answer(ptr("aa|Один|linux", 4500) + ptr("bb|Два|mac", 4500), 2);
    EXPECT_EQ(waitFor([](auto& names) { return names.size() == 2; }),
              (std::vector<std::string>{"aa|Один|linux", "bb|Два|mac"}));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(delivered_.front(), seen("aa|Один|linux"));
    }
    answer(ptr("aa|Один|linux", 0), 1);
    EXPECT_EQ(waitFor(has("aa|Один|linux", false)), std::vector<std::string>{"bb|Два|mac"});
}

TEST_F(MdnsWatchTest, OnlyResponsesFromTheMdnsPortCount) {
    answer(ptr("cc|Чужой|linux", 4500), 1, stranger_);
    answer(ptr("dd|Свой|linux", 4500), 1);
    EXPECT_EQ(waitFor(has("dd|Свой|linux")), std::vector<std::string>{"dd|Свой|linux"});
}

TEST_F(MdnsWatchTest, ARecordLapsesWithItsTtl) {
    answer(ptr("ee|Недолгий|linux", 1) + ptr("ff|Долгий|linux", 4500), 2);
    waitFor([](auto& names) { return names.size() == 2; });
    EXPECT_EQ(waitFor(has("ee|Недолгий|linux", false)), std::vector<std::string>{"ff|Долгий|linux"});
}

TEST_F(MdnsWatchTest, StackAndWatchMergeAndAGoodbyeHidesWhatTheStackStillLists) {
    const ServiceRef elsewhere{"gg|Везде|linux", kServiceType, kDomain, loopback_ + 100, 1};
    stackLists({seen("gg|Везде|linux"), elsewhere});
    answer(ptr("gg|Везде|linux", 4500), 1);
    waitFor([](auto& names) { return names.size() == 2; });
    {
        std::lock_guard lock(mutex_);
        // The watch's entry and the stack's are one; the stack's on another interface stays its own.
        EXPECT_EQ(delivered_.size(), 2u);
    }
    answer(ptr("gg|Везде|linux", 0), 1);
    EXPECT_EQ(waitFor([](auto& names) { return names.size() == 1; }),
              std::vector<std::string>{"gg|Везде|linux"});
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(delivered_, std::vector<ServiceRef>{elsewhere});
    }
    // The stack drops it, then (well after the goodbye) lists it anew: it is back.
    stackLists({elsewhere});
    std::this_thread::sleep_for(500ms);
    stackLists({seen("gg|Везде|linux"), elsewhere});
    waitFor([](auto& names) { return names.size() == 2; });
    std::lock_guard lock(mutex_);
    EXPECT_EQ(delivered_.size(), 2u);
}

// A response sent to the watch rather than to the group counts only from the link.
TEST(MdnsWatchOnLink, OnlyAddressesOfTheLink) {
    auto v4 = [](const char* text) {
        std::array<std::uint8_t, 16> bytes{};
        ::inet_pton(AF_INET, text, bytes.data());
        return bytes;
    };
    auto v6 = [](const char* text) {
        std::array<std::uint8_t, 16> bytes{};
        ::inet_pton(AF_INET6, text, bytes.data());
        return bytes;
    };
    const std::vector<Subnet> link{{AF_INET, v4("192.168.1.20"), 24},
                                   {AF_INET, v4("10.1.2.3"), 13},
                                   {AF_INET6, v6("2001:db8:1:2::5"), 64}};
    struct Case {
        int family;
        std::array<std::uint8_t, 16> address;
        bool on;
    };
    const Case cases[] = {
        {AF_INET, v4("192.168.1.77"), true},      {AF_INET, v4("192.168.2.77"), false},
        {AF_INET, v4("10.7.255.1"), true},        {AF_INET, v4("10.8.0.1"), false},
        {AF_INET, v4("8.8.8.8"), false},          {AF_INET6, v6("fe80::1234"), true},
        {AF_INET6, v6("2001:db8:1:2::99"), true}, {AF_INET6, v6("2001:db8:1:3::99"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(onLink(c.family, c.address.data(), link), c.on);
    EXPECT_FALSE(onLink(AF_INET, v4("192.168.1.77").data(), {}));
}

}  // namespace
}  // namespace lobbit::dnssd::detail
