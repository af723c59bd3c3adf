/*
 * Checks a Net against a DNS-SD stack scripted by the test and against real connections on the
 * loopback address. The first tests take the plain functions that turn instance names into peers,
 * shown names and a sorted list. The others drive a Net through call(), which runs the step and
 * brings its result back to the test. The fake backend records what the Net asked for and keeps
 * the callbacks it was handed; a test then invokes those callbacks as the network would. What the
 * Net reports comes back through one event recorder, where the test waits for it.
 */
#include "discovery/net.hpp"
#include "support/event_recorder.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "transfer/sender.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace lobbit {
namespace {

using namespace std::chrono_literals;

// Two refs with one name and different interfaces stand for the same instance seen twice, which
// the browse tests rely on.
dnssd::ServiceRef ref(std::string name, int iface = 2) {
    return {std::move(name), "_lobbit._tcp", "local", iface, 0};
}

TEST(PeerList, ParseTable) {
    struct Case {
        const char* name;
        // Id, name and OS as peerFrom should return them; nullopt means the instance is not listed
        // as a peer. The table expects the OS in lower case, beyond ASCII too, and both a fourth
        // field and a " #2" ending dropped.
        std::optional<std::tuple<std::string, std::string, std::string>> peer;
    };
    const Case cases[] = {
        {"no bar at all", std::nullopt},
        {"", std::nullopt},
        {"abc123|Мой Mac", std::tuple{"abc123", "Мой Mac", ""}},
        {"abc123|Мак|mac", std::tuple{"abc123", "Мак", "mac"}},
        {"abc123|Мак|MAC|extra", std::tuple{"abc123", "Мак", "mac"}},
        {"abc123|Мак|ÄNDROID", std::tuple{"abc123", "Мак", "ändroid"}},
        {"abc123||mac", std::tuple{"abc123", "", "mac"}},
        {"abc123|Мак|mac #2", std::tuple{"abc123", "Мак", "mac"}},  // renamed after a collision
        {"aaaaaa|Я сам|mac", std::nullopt},                         // our own id
        // A name is cut as every shown name is: a letter keeps its first eight marks.
        {"abc123|e\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81|mac",
         std::tuple{"abc123", "e\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81", "mac"}},
    };
    for (const auto& c : cases) {
        auto peer = peerFrom(ref(c.name), "aaaaaa");
        ASSERT_EQ(peer.has_value(), c.peer.has_value()) << c.name;
        // The assertion above has shown that both sides are empty here, so c.peer must not be
        // dereferenced below.
        if (!peer) continue;
        EXPECT_EQ(std::tie(peer->id, peer->name, peer->os), *c.peer) << c.name;
        EXPECT_EQ(peer->endpoint, ref(c.name));
    }
}

TEST(PeerList, OurOwnInstanceIsShownByItsDisplayName) {
    // The middle field is what the user sees, with or without a collision suffix; a name without
    // bars comes back whole.
    EXPECT_EQ(shownNameOf("003596|vm|mac"), "vm");
    EXPECT_EQ(shownNameOf("003596|vm|mac #2"), "vm");
    EXPECT_EQ(shownNameOf("no bars"), "no bars");
}

TEST(PeerList, SortIgnoresCaseAndFollowsTheLocale) {
    // The default locale belongs to the whole process, so it is kept here and put back at the end
    // for the tests that follow.
    icu::Locale old = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("ru_RU"), status);
    std::vector<PeerInfo> peers;
    for (const char* name : {"бета", "Альфа", "beta", "alpha", "Бета"})
        peers.push_back({name, name, "mac", {}});
    sortPeers(peers);
    std::vector<std::string> names;
    for (const auto& p : peers) names.push_back(p.name);
    // Russian collation puts Cyrillic before Latin; case is no difference (equal names keep order).
    EXPECT_EQ(names, (std::vector<std::string>{"Альфа", "бета", "Бета", "alpha", "beta"}));
    icu::Locale::setDefault(old, status);
}

// A DNS-SD stack that answers at once, for the logic around it; the real stacks meet real
// networks in the two-host test.
class FakeBackend : public dnssd::Backend, public std::enable_shared_from_this<FakeBackend> {
  public:
    // Like the real ones, a registration keeps its stack alive.
    struct Reg : dnssd::Registration {
        Reg(std::shared_ptr<FakeBackend> b, std::string n) : backend(std::move(b)), instance(std::move(n)) {}
        // Destroying the registration is the withdrawal: the name leaves `live` under the lock, so
        // `live` holds what is advertised at this moment.
        ~Reg() override {
            std::lock_guard guard(backend->lock);
            std::erase(backend->live, instance);
        }
        std::string name() const override { return instance; }
        // The responder confirms `n`, as after probing or a collision rename.
        void settle(const std::string& n) { settled(n); }
        // Read from the backend's flag, so a test can hide or show a registration without calling
        // into the Net.
        bool visible() const override { return backend->visible; }
        std::shared_ptr<FakeBackend> backend;
        std::string instance;
    };
    struct NoBrowse : dnssd::Browse {};

    const char* kind() const override { return "fake"; }
    std::unique_ptr<dnssd::Registration> advertise(const std::string& name, std::uint16_t port,
                                                   ErrorFn onFail) override {
        std::lock_guard guard(lock);
        live.push_back(name);
        ports.push_back(port);
        failRegistration = std::move(onFail);
        auto reg = std::make_unique<Reg>(shared_from_this(), name);
        // Not owned: the pointer is good only while the caller of advertise keeps the registration
        // it was given.
        lastReg = reg.get();
        return reg;
    }
    // Nothing is reported from here. The test calls `results` or `failBrowse` itself, after
    // startBrowser has stored them.
    std::unique_ptr<dnssd::Browse> browse(ResultsFn onResults, ErrorFn onFail) override {
        results = std::move(onResults);
        failBrowse = std::move(onFail);
        return std::make_unique<NoBrowse>();
    }
    // Answers inside the call, with the mutex held. The mutex is not recursive, so `done` must not
    // enter the backend again on the same thread. An empty address list is answered with an error
    // text.
    void resolve(const dnssd::ServiceRef& service, int, ResolvedFn done) override {
        std::lock_guard guard(lock);
        resolved.push_back(service);
        done(addresses, addresses.empty() ? "не найдено" : "");
    }
    // The other address family, asked for on its own.
    void resolveFamily(const dnssd::ServiceRef&, int family, int, ResolvedFn done) override {
        std::lock_guard guard(lock);
        familiesAsked.push_back(family);
        done(otherFamily, otherFamily.empty() ? "не найдено" : "");
    }

    std::mutex lock;
    std::vector<std::string> live;
    // Only grows, one entry per advertise call, so its size tells how often the service was
    // registered even after a withdrawal.
    std::vector<std::uint16_t> ports;
    std::atomic<bool> visible{true};
    std::vector<asio::ip::tcp::endpoint> otherFamily;
    std::vector<int> familiesAsked;
    std::vector<dnssd::ServiceRef> resolved;
    std::vector<asio::ip::tcp::endpoint> addresses;
    ErrorFn failRegistration, failBrowse;
    Reg* lastReg = nullptr;
    ResultsFn results;
};

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = std::make_shared<FakeBackend>();
        net = makeNet("aaaaaa", "Мой компьютер", tmp / "save");
    }
    // The event callbacks hold a pointer to this fixture, so the threads are stopped before its
    // members are destroyed.
    void TearDown() override { io.stop(); }

    std::shared_ptr<Net> makeNet(std::string id, std::string name, std::filesystem::path save) {
        Net::Options o;
        o.myId = std::move(id);
        o.myName = std::move(name);
        o.saveFolder = std::move(save);
        o.backend = backend;
        auto n = Net::make(io.executor(), o);
        // Each Net made here reports to the same recorder, so a test sees what the receiving Net
        // says as well as what the sending one does.
        n->call([&] {
            n->setOnEvent([this](const NetEvent& ev) { rec(ev); });
            return true;
        });
        return n;
    }
    std::vector<std::string> live() {
        std::lock_guard guard(backend->lock);
        return backend->live;
    }

    test::IoThreads io{2};
    test::TempDir tmp;
    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<Net> net;
    test::EventRecorder rec;
};

TEST_F(NetTest, AdvertisesWhileReceivingAndWithdrawsAtOnce) {
    auto port = net->call([&] {
        net->startListener(true);
        return net->myPort();
    });
    ASSERT_TRUE(port);
    EXPECT_EQ(live(), (std::vector<std::string>{"aaaaaa|Мой компьютер|mac"}));
    EXPECT_EQ(backend->ports, (std::vector<std::uint16_t>{*port}));
    net->call([&] {
        net->setReceiving(true);  // already advertising: no second listener
        return true;
    });
    EXPECT_EQ(backend->ports.size(), 1u);
    net->call([&] {
        net->setReceiving(false);
        return true;
    });
    // Checked without waiting: the registration must already be gone when the call returns, and
    // the listener's port with it.
    EXPECT_TRUE(live().empty());
    EXPECT_FALSE(net->call([&] { return net->myPort().has_value(); }));
    net->call([&] {
        net->setReceiving(true);
        return true;
    });
    EXPECT_EQ(live().size(), 1u);
}

TEST_F(NetTest, TheNameTheNetworkConfirmedIsShownAndEveryLaterRenameReported) {
    net->call([&] {
        net->startListener(true);
        return true;
    });
    auto name = [&] { return net->call([&] { return net->advertisedName(); }); };
    EXPECT_EQ(name(), "");  // still probing
    // Settling is posted to the queue ahead of the read that follows it.
    backend->lastReg->settle("aaaaaa|Мой компьютер|mac #2");
    EXPECT_EQ(name(), "aaaaaa|Мой компьютер|mac #2");
    // The same name confirmed twice is no change, so it must add no status; only the step from #2
    // to #3 does.
    backend->lastReg->settle("aaaaaa|Мой компьютер|mac #2");
    backend->lastReg->settle("aaaaaa|Мой компьютер|mac #3");
    EXPECT_EQ(name(), "aaaaaa|Мой компьютер|mac #3");
    // The first name is the owner's to show; only the later change is news.
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{"В сети как: aaaaaa|Мой компьютер|mac #3"}));
}

TEST_F(NetTest, ALostAdvertisementKeepsTheListenerAndIsReportedOnceUntilItIsBack) {
    auto port = net->call([&] {
        net->startListener(true);
        net->startBrowser();
        return net->myPort();
    });
    ASSERT_TRUE(port);
    // Set before the failure is reported, or the Net could find the registration visible again at
    // once.
    backend->visible = false;
    backend->failRegistration("служба DNS-SD пропала");
    backend->failRegistration("служба DNS-SD пропала");  // the daemon's restart says so twice
    auto status = rec.waitNext<event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Устройство не видно в сети: служба DNS-SD пропала; приём продолжается");
    EXPECT_TRUE(net->call([&] { return net->hasListener() && net->myPort() == port; }));
    // Still reachable by address.
    asio::io_context client;
    asio::ip::tcp::socket s(client);
    EXPECT_NO_THROW(s.connect({asio::ip::make_address("127.0.0.1"), *port}));
    // The stack registers the service again once it runs: said once more, then quiet.
    backend->visible = true;
    // No callback announces the return; the Net has to notice visible() by itself.
    status = rec.waitNext<event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Устройство снова видно в сети как: Мой компьютер");
    // One status for the loss and one for the return: the second failure added none.
    EXPECT_EQ(rec.statuses().size(), 2u);
    backend->failBrowse("нет сети");
    status = rec.waitNext<event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Ошибка поиска: нет сети");
}

TEST_F(NetTest, EveryBrowseUpdateSendsTheWholeSortedList) {
    net->call([&] {
        net->startBrowser();
        return true;
    });
    // Five results leave two peers: our own id and the name without bars are dropped, and the two
    // sightings of beta become one.
    backend->results({ref("bbbbbb|beta|mac", 2), ref("aaaaaa|me|mac"), ref("cccccc|Alpha|MAC", 2),
                      ref("bbbbbb|beta|mac", 3), ref("just-a-name")});
    auto peers = rec.waitNext<event::Peers>();
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->peers.size(), 2u);
    EXPECT_EQ(peers->peers[0].name, "Alpha");
    EXPECT_EQ(peers->peers[0].os, "mac");
    EXPECT_EQ(peers->peers[1].endpoint.interface, 3);  // the last of one device's results wins
    // An empty result is still sent on, as an empty list, so that devices which left disappear
    // from view.
    backend->results({});
    peers = rec.waitNext<event::Peers>();
    ASSERT_TRUE(peers);
    EXPECT_TRUE(peers->peers.empty());
    EXPECT_TRUE(net->call([&] { return net->peersMap().empty(); }));
}

TEST_F(NetTest, TwoInstancesClaimingOneIdAreBothListed) {
    net->call([&] {
        net->startBrowser();
        return true;
    });
    // An id alone does not identify a row: Анна and Агент share one and both stay, while Анна on
    // interfaces 2 and 3 is a single row.
    backend->results({ref("bbbbbb|Анна|mac", 2), ref("bbbbbb|Агент|mac", 2), ref("bbbbbb|Анна|mac", 3)});
    auto peers = rec.waitNext<event::Peers>();
    ASSERT_TRUE(peers);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& p : peers->peers) shown.emplace_back(p.id, p.name);
    EXPECT_EQ(shown,
              (std::vector<std::pair<std::string, std::string>>{{"bbbbbb", "Агент"}, {"bbbbbb", "Анна"}}));
}

TEST_F(NetTest, SendingToAPeerResolvesItsEndpoint) {
    auto other = makeNet("bbbbbb", "Другой", tmp / "other");
    auto port = other->call([&] {
        other->startListener(false);
        return *other->myPort();
    });
    backend->addresses = {{asio::ip::make_address("127.0.0.1"), port}};
    PeerInfo peer{"bbbbbb", "Другой", "mac", ref("bbbbbb|Другой|mac")};
    auto conn = Conn::make(net->connectionTo(peer), "");
    test::runOn(conn,
                [&] { return runSend(conn, net->myId, net->myName, {}, "", "привет", false, nullptr); });
    EXPECT_EQ(backend->resolved, (std::vector<dnssd::ServiceRef>{peer.endpoint}));
    // This status comes from the receiving Net and names the sender.
    auto status = rec.waitNext<event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "Текст от Мой компьютер: привет");

    // With no addresses the fake answers with an error, which must surface as an exception from
    // the send instead of a hang.
    backend->addresses.clear();
    auto lost = Conn::make(net->connectionTo(peer), "");
    EXPECT_THROW(
        test::runOn(lost, [&] { return runSend(lost, net->myId, net->myName, {}, "", "x", false, nullptr); }),
        std::runtime_error);
}

TEST_F(NetTest, TheOtherAddressFamilyIsAskedForOnlyWhenTheFirstFails) {
    auto other = makeNet("bbbbbb", "Другой", tmp / "other");
    auto port = other->call([&] {
        other->startListener(false);
        return *other->myPort();
    });
    // Port 0 lets the system pick a free port. It is read before the acceptor closes; after that
    // nothing listens there, so connecting fails.
    asio::ip::tcp::acceptor closed(io.io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto deadPort = closed.local_endpoint().port();
    closed.close();
    PeerInfo peer{"bbbbbb", "Другой", "mac", ref("bbbbbb|Другой|mac")};
    auto sendText = [&] {
        auto conn = Conn::make(net->connectionTo(peer), "");
        test::runOn(conn,
                    [&] { return runSend(conn, net->myId, net->myName, {}, "", "привет", false, nullptr); });
    };
    struct Case {
        std::uint16_t first;
        std::vector<int> asked;
    };
    // The first answer connects: nothing more is asked. It does not: the other family is.
    for (const Case& c : {Case{port, {}}, Case{deadPort, {dnssd::Backend::kIPv6}}}) {
        backend->addresses = {{asio::ip::make_address("127.0.0.1"), c.first}};
        // Also an IPv4 loopback address, though it answers for the other family: the second
        // attempt then works on a machine without IPv6.
        backend->otherFamily = {{asio::ip::make_address("127.0.0.1"), port}};
        // Cleared for each case, so the list below holds only this send's questions: none for the
        // live port, kIPv6 alone for the dead one.
        backend->familiesAsked.clear();
        EXPECT_NO_THROW(sendText()) << c.first;
        EXPECT_EQ(backend->familiesAsked, c.asked) << c.first;
    }
}

}  // namespace
}  // namespace lobbit
