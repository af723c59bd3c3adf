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
#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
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
        // A failed socket() ends here too: bind on -1 fails, so callers need to test only for a
        // negative result.
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose when the socket was bound to port 0.
std::uint16_t portOf(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

// Runs one watched browse per test. Datagrams go out through answer(), the browse's callback
// stores the resulting list in delivered_, and waitFor() blocks until that list looks right. The
// stack's half enters through stackLists(). Callbacks may come from other threads, so what they
// write is guarded by mutex_ and announced on changed_.
class MdnsWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The watch's port, and a responder on another loopback address answering from that port,
        // as responders answer from 5353.
        const int probe = boundSocket("127.0.0.1", 0);
        ASSERT_GE(probe, 0);
        // The port has to be read before the probe is closed; closing it frees the port for the
        // watch.
        port_ = portOf(probe);
        ::close(probe);
        responder_ = boundSocket("127.0.0.2", port_);
        // Same address as the responder but a different port, so the source port is all that tells
        // the two apart.
        stranger_ = boundSocket("127.0.0.2", 0);
        ASSERT_GE(responder_, 0);
        ASSERT_GE(stranger_, 0);
        loopback_ = static_cast<int>(::if_nametoindex("lo"));

        // Comes last because options() needs port_. The call is virtual and made from SetUp rather
        // than a constructor, so a derived fixture's override is the one that runs.
        browse_ = startBrowse(
            [this](const std::vector<ServiceRef>& all) {
                std::lock_guard lock(mutex_);
                // A delivery carries the complete list, so it replaces the previous one instead of
                // adding to it.
                delivered_ = all;
                ++deliveries_;
                changed_.notify_all();
            },
            [this](const std::string& why) {
                std::lock_guard lock(mutex_);
                failures_.push_back(why);
                changed_.notify_all();
            });
    }

    // The same port and address that send() aims at.
    WatchOptions options() const { return WatchOptions{port_, "127.0.0.1"}; }

    // The watch beside a stand-in for the stack's browse.
    virtual std::unique_ptr<Browse> startBrowse(Backend::ResultsFn results, Backend::ErrorFn fail) {
        // Starts nothing: it keeps the callback meant for the stack's results, so that
        // stackLists() can call it whenever a test wants, and returns an empty Browse.
        BrowseFn stack = [this](Backend::ResultsFn fromStack, Backend::ErrorFn) {
            std::lock_guard lock(mutex_);
            stackResults_ = std::move(fromStack);
            changed_.notify_all();
            return std::make_unique<Browse>();
        };
        return watchedBrowse(stack, std::move(results), std::move(fail), options());
    }

    void TearDown() override {
        // The browse goes first, while the members its callbacks write to are still alive.
        browse_.reset();
        ::close(responder_);
        ::close(stranger_);
    }

    // A failed or short send fails the test, but the ASSERT returns only from this helper and the
    // test body runs on.
    void send(const Bytes& datagram, int from) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(
            ::sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
    }
    // Sends the records as a response, all in the additional section. count must equal the number
    // of records joined in records, since it goes into the header unchecked. A negative from means
    // the responder's socket.
    void answer(const Bytes& records, unsigned count, int from = -1) {
        send(header(kResponse, 0, 0, 0, count) + records, from < 0 ? responder_ : from);
    }

    // What the stack's browser would report, once it browses.
    void stackLists(const std::vector<ServiceRef>& all) {
        Backend::ResultsFn results;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 20s, [&] { return stackResults_ != nullptr; });
            // Copied so that it can be called after the lock is released: the call may lead
            // straight to the results callback, which locks mutex_ itself and would deadlock.
            results = stackResults_;
        }
        ASSERT_TRUE(results);
        results(all);
    }

    // The entry expected for an instance heard on loopback; tests also hand it to stackLists() to
    // imitate the stack finding the same service.
    ServiceRef seen(const std::string& instance) const {
        return {instance, kServiceType, kDomain, loopback_, 0};
    }

    // The instance names of the first delivery that makes `done` true, within a generous limit.
    std::vector<std::string> waitFor(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        std::vector<std::string> names;
        // The condition is tried at once and again after each notification, so a list delivered
        // before the call counts too. On timeout the last names are returned, and the caller's
        // comparison then shows what was there instead.
        changed_.wait_for(lock, 20s, [&] {
            names.clear();
            for (const auto& ref : delivered_) names.push_back(ref.name);
            return done(names);
        });
        return names;
    }
    static std::function<bool(const std::vector<std::string>&)> has(const std::string& name,
                                                                    bool present = true) {
        // Captures by value because the returned function outlives the name argument, often a
        // temporary. With present false an empty list also satisfies it.
        return [=](const std::vector<std::string>& names) {
            return (std::find(names.begin(), names.end(), name) != names.end()) == present;
        };
    }

    std::uint16_t port_ = 0;
    int responder_ = -1, stranger_ = -1, loopback_ = 0;
    // Guards the fields that callbacks write, here and in the derived fixture. It is not
    // recursive, so do not hold it while calling something that may deliver.
    std::mutex mutex_;
    std::condition_variable changed_;
    Backend::ResultsFn stackResults_;
    std::vector<ServiceRef> delivered_;
    int deliveries_ = 0;
    std::vector<std::string> failures_;
    // Declared last and so destroyed first, before the mutex and lists its callbacks use.
    std::unique_ptr<Browse> browse_;
};

TEST_F(MdnsWatchTest, AdditionalRecordsOnlyListAndAGoodbyeRemoves) {
    answer(ptr("aa|Один|linux", 4500) + ptr("bb|Два|mac", 4500), 2);
    EXPECT_EQ(waitFor([](auto& names) { return names.size() == 2; }),
              (std::vector<std::string>{"aa|Один|linux", "bb|Два|mac"}));
    {
        std::lock_guard lock(mutex_);
        // Compares the whole entry, so type, domain and interface index are checked as well as the
        // name.
        EXPECT_EQ(delivered_.front(), seen("aa|Один|linux"));
    }
    answer(ptr("aa|Один|linux", 0), 1);
    EXPECT_EQ(waitFor(has("aa|Один|linux", false)), std::vector<std::string>{"bb|Два|mac"});
}

// The stranger's datagram goes first. Once the second service is listed, the first has had its
// chance, so a list holding just the second shows that the other was dropped.
TEST_F(MdnsWatchTest, OnlyResponsesFromTheMdnsPortCount) {
    answer(ptr("cc|Чужой|linux", 4500), 1, stranger_);
    answer(ptr("dd|Свой|linux", 4500), 1);
    EXPECT_EQ(waitFor(has("dd|Свой|linux")), std::vector<std::string>{"dd|Свой|linux"});
}

TEST_F(MdnsWatchTest, ARecordLapsesWithItsTtl) {
    // One record lives for 1 second, the other for 4500, so within the 20-second wait only the
    // first can lapse.
    answer(ptr("ee|Недолгий|linux", 1) + ptr("ff|Долгий|linux", 4500), 2);
    waitFor([](auto& names) { return names.size() == 2; });
    EXPECT_EQ(waitFor(has("ee|Недолгий|linux", false)), std::vector<std::string>{"ff|Долгий|linux"});
}

TEST_F(MdnsWatchTest, StackAndWatchMergeAndAGoodbyeHidesWhatTheStackStillLists) {
    // Same name but another interface index, for example 101 where loopback is 1, which makes it a
    // separate entry.
    const ServiceRef elsewhere{"gg|Везде|linux", kServiceType, kDomain, loopback_ + 100, 1};
    stackLists({seen("gg|Везде|linux"), elsewhere});
    answer(ptr("gg|Везде|linux", 4500), 1);
    waitFor([](auto& names) { return names.size() == 2; });
    {
        std::lock_guard lock(mutex_);
        // The watch's entry and the stack's are one; the stack's on another interface stays its own.
        EXPECT_EQ(delivered_.size(), 2u);
    }
    // The goodbye arrives over loopback, so it hides the loopback entry even though the stack has
    // not withdrawn it, and leaves the one on the other interface.
    answer(ptr("gg|Везде|linux", 0), 1);
    EXPECT_EQ(waitFor([](auto& names) { return names.size() == 1; }),
              std::vector<std::string>{"gg|Везде|linux"});
    {
        std::lock_guard lock(mutex_);
        // Both entries share a name, so only comparing the full references shows which one
        // survived.
        EXPECT_EQ(delivered_, std::vector<ServiceRef>{elsewhere});
    }
    // The stack drops it, then (well after the goodbye) lists it anew: it is back.
    stackLists({elsewhere});
    std::this_thread::sleep_for(500ms);
    stackLists({seen("gg|Везде|linux"), elsewhere});
    // The goodbye ended the watch's own record, so this second entry can come only from the
    // stack's new list.
    waitFor([](auto& names) { return names.size() == 2; });
    std::lock_guard lock(mutex_);
    EXPECT_EQ(delivered_.size(), 2u);
}

// The whole backend, its stack still starting: the stack a test lets start (or fail) when it
// likes, standing in for avahi-daemon slow to answer a new client.
class StartingStackTest : public MdnsWatchTest {
  protected:
    // Exposes what reaches the stack through the fixture: advertise leaves its registration in
    // registration_, browse leaves its callback in stackResults_, and resolve answers at once with
    // a fixed endpoint.
    class Stack final : public Backend {
      public:
        explicit Stack(StartingStackTest& test) : test_(test) {}
        const char* kind() const override { return "system"; }
        std::unique_ptr<Registration> advertise(const std::string& name, uint16_t, ErrorFn) override {
            auto made = std::make_unique<Made>(name);
            std::lock_guard lock(test_.mutex_);
            // A borrowed pointer: ownership goes to the caller with the return, so it is valid
            // only while that registration lives.
            test_.registration_ = made.get();
            test_.changed_.notify_all();
            return made;
        }
        std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn) override {
            std::lock_guard lock(test_.mutex_);
            test_.stackResults_ = std::move(onResults);
            test_.changed_.notify_all();
            return std::make_unique<Browse>();
        }
        void resolve(const ServiceRef&, int, ResolvedFn done) override {
            done({asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 4242)}, "");
        }

      private:
        StartingStackTest& test_;
    };
    class Made final : public Registration {
      public:
        explicit Made(std::string name) : name_(std::move(name)) {}
        std::string name() const override { return name_; }
        // Plays the stack settling on a name, perhaps not the one asked for. The name is stored
        // before settled() runs, so a listener that calls name() already gets the new one.
        void confirm(const std::string& name) {
            name_ = name;
            settled(name);
        }

      private:
        std::string name_;
    };

    std::unique_ptr<Browse> startBrowse(Backend::ResultsFn results, Backend::ErrorFn fail) override {
        // The factory blocks until release() sets the promise. browse() therefore has to return
        // without waiting for it, or SetUp would never finish. The future is shared because
        // get_future() may be called only once, while the factory can run again for a new attempt
        // and must then read the same answer.
        backend_ = watchingBackend(
            [this, started = started_.get_future().share()]() -> std::shared_ptr<Backend> {
                if (!started.get()) throw std::runtime_error("служба avahi-daemon не отвечает");
                return std::make_shared<Stack>(*this);
            },
            options());
        return backend_->browse(std::move(results), std::move(fail));
    }
    void TearDown() override {
        // A test that stopped early may have left the factory waiting on the promise; answering it
        // lets the backend shut down.
        if (!released_) release(false);
        MdnsWatchTest::TearDown();
        registered_.reset();
        backend_.reset();
    }
    void release(bool starts) {
        // Call at most once per test, since a second set_value would throw. The flag tells
        // TearDown that the promise is already answered.
        released_ = true;
        started_.set_value(starts);
    }
    // Makes the two requests whose fate depends on the stack. Call it without holding mutex_,
    // which the callbacks lock.
    void advertiseAndResolve() {
        registered_ = backend_->advertise("я|Этот|linux", 4242, [this](const std::string& why) {
            std::lock_guard lock(mutex_);
            // The prefix separates an advertising failure from a browse failure, as both land in
            // failures_ with the same reason.
            failures_.push_back("реклама: " + why);
            changed_.notify_all();
        });
        registered_->onSettled([this](const std::string& name) {
            std::lock_guard lock(mutex_);
            settledNames_.push_back(name);
            changed_.notify_all();
        });
        backend_->resolve(seen("aa|Один|linux"), 1000,
                          [this](std::vector<asio::ip::tcp::endpoint> endpoints, const std::string& error) {
                              std::lock_guard lock(mutex_);
                              // Holds either the first address or the error text, so an empty
                              // resolved_ means that no answer has come yet.
                              resolved_ = endpoints.empty() ? "ошибка: " + error
                                                            : endpoints.front().address().to_string();
                              changed_.notify_all();
                          });
    }
    // Unlike waitFor(), this fails the test on timeout. The condition runs under mutex_, so it may
    // read guarded fields but must not lock again.
    template <class Done>
    void waitUntil(Done done) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 20s, done));
    }

    std::promise<bool> started_;
    bool released_ = false;
    std::shared_ptr<Backend> backend_;
    std::unique_ptr<Registration> registered_;
    // Not owned; set by Stack::advertise, and null until the stack has been asked to advertise.
    Made* registration_ = nullptr;
    std::vector<std::string> settledNames_;
    std::string resolved_;
};

// Before release the watch alone fills the list, while advertise and resolve are held back. After
// release the test checks that the browse, the registration and the resolve all reached the stack.
TEST_F(StartingStackTest, TheWatchListsWhileTheStackStartsAndWhatWasAskedMeanwhileReachesIt) {
    answer(ptr("aa|Один|linux", 4500), 1);
    EXPECT_EQ(waitFor(has("aa|Один|linux")), std::vector<std::string>{"aa|Один|linux"});
    advertiseAndResolve();
    EXPECT_EQ(registered_->name(), "я|Этот|linux");
    // The requested name is known at once, but nothing is advertised until the stack has taken the
    // registration.
    EXPECT_FALSE(registered_->visible());
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(resolved_, "");  // waits for the stack
    }

    release(true);
    // Waits for the held-back browse to reach the stack, then adds its entry to the one the watch
    // already had.
    stackLists({seen("bb|Два|mac")});
    EXPECT_EQ(waitFor([](auto& names) { return names.size() == 2; }),
              (std::vector<std::string>{"aa|Один|linux", "bb|Два|mac"}));
    waitUntil([&] { return registration_ != nullptr && !resolved_.empty(); });
    EXPECT_EQ(resolved_, "127.0.0.2");
    // Kept once the stack's advertise has returned, a moment after it was made.
    for (int i = 0; i < 2000 && !registered_->visible(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above polls for up to 2000 * 10 ms = 20 s, since no callback of the test reports
    // this change.
    EXPECT_TRUE(registered_->visible());
    // Settles on a different name to show that the change passes through the outer registration,
    // both to its onSettled listener and to name(). Called without the lock, which that listener
    // takes.
    registration_->confirm("я|Этот|linux #2");
    waitUntil([&] { return !settledNames_.empty(); });
    EXPECT_EQ(settledNames_, std::vector<std::string>{"я|Этот|linux #2"});
    EXPECT_EQ(registered_->name(), "я|Этот|linux #2");
    EXPECT_STREQ(backend_->kind(), "system");
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(failures_.empty());
}

TEST_F(StartingStackTest, AStackThatCannotStartEmptiesTheListAndFailsWhatWasAsked) {
    answer(ptr("aa|Один|linux", 4500), 1);
    waitFor(has("aa|Один|linux"));
    advertiseAndResolve();

    release(false);
    EXPECT_EQ(waitFor([](auto& names) { return names.empty(); }), std::vector<std::string>{});
    // Two failures, from the browse and from the advertise; the resolve reports its own through
    // resolved_.
    waitUntil([&] { return failures_.size() == 2 && !resolved_.empty(); });
    {
        std::lock_guard lock(mutex_);
        // The two failures may arrive in either order, so they are sorted before the comparison.
        std::sort(failures_.begin(), failures_.end());
        EXPECT_EQ(failures_, (std::vector<std::string>{"реклама: служба avahi-daemon не отвечает",
                                                       "служба avahi-daemon не отвечает"}));
        EXPECT_EQ(resolved_, "ошибка: служба avahi-daemon не отвечает");
    }
    // What the watch hears after the failure is not listed: nothing could be sent to it.
    answer(ptr("bb|Два|mac", 4500), 1);
    // There is no event to wait for when nothing should be delivered, so the datagram just gets
    // time to arrive.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(delivered_.empty());
    }
    EXPECT_THROW(backend_->kind(), std::runtime_error);  // a new attempt, failing alike
}

// A response sent to the watch rather than to the group counts only from the link.
TEST(MdnsWatchOnLink, OnlyAddressesOfTheLink) {
    // Fills the first 4 of the 16 bytes and leaves the rest zero; an IPv6 address uses all 16.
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
    // fe80::1234 matches no listed subnet yet counts, being link-local. The last IPv6 case differs
    // in its fourth group, still within the 64-bit prefix.
    const Case cases[] = {
        {AF_INET, v4("192.168.1.77"), true},      {AF_INET, v4("192.168.2.77"), false},
        {AF_INET, v4("10.7.255.1"), true},        {AF_INET, v4("10.8.0.1"), false},
        {AF_INET, v4("8.8.8.8"), false},          {AF_INET6, v6("fe80::1234"), true},
        {AF_INET6, v6("2001:db8:1:2::99"), true}, {AF_INET6, v6("2001:db8:1:3::99"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(onLink(c.family, c.address.data(), link), c.on);
    // With no subnets known, an IPv4 address accepted above is refused.
    EXPECT_FALSE(onLink(AF_INET, v4("192.168.1.77").data(), {}));
}

}  // namespace
}  // namespace lobbit::dnssd::detail
