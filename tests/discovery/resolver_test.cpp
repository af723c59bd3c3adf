// Resolving a nearby device for an outgoing connection: why it fails reaches the user.
#include "discovery/resolver.hpp"
#include "connection/errors.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

using namespace std::chrono_literals;

// Answers every resolve with no address and the reason it was given.
class NothingResolves : public dnssd::Backend {
  public:
    // An empty reason is allowed too, and the first test uses it to stand for a stack that says
    // nothing.
    explicit NothingResolves(std::string reason) : reason_(std::move(reason)) {}
    const char* kind() const override { return "test"; }
    std::unique_ptr<dnssd::Registration> advertise(const std::string&, std::uint16_t, ErrorFn) override {
        return nullptr;
    }
    std::unique_ptr<dnssd::Browse> browse(ResultsFn, ErrorFn) override { return nullptr; }
    // The callback runs inside the call itself, before resolve returns, so the code under test has
    // to cope with an answer that comes synchronously.
    void resolve(const dnssd::ServiceRef&, int, ResolvedFn done) override { done({}, reason_); }

  private:
    std::string reason_;
};

// The failure of an outgoing connection to `service` through `mdns`.
std::exception_ptr failureOf(test::IoThreads& io, std::shared_ptr<dnssd::Backend> mdns,
                             const std::string& unavailable) {
    dnssd::ServiceRef service{"bbbbbb|Другой|mac", dnssd::kServiceType, dnssd::kDomain, 1, 0};
    auto conn = Conn::make(connectionToService(io.executor(), std::move(mdns), unavailable, service, 1s), "");
    conn->start();
    try {
        // A failed connection surfaces as an exception from waitReady. It is kept as a pointer so
        // that a caller can both describe it and rethrow it; a null result means the connection
        // became ready.
        test::runOn(conn, [&] { return conn->waitReady(); });
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(Resolver, TheStacksReasonIsKeptAndNothingFoundIsNoAddress) {
    test::IoThreads io;
    struct Case {
        std::string reason;
        std::string shown;
    };
    // The first two reasons must come through word for word, while kNotFound and an empty reason
    // both end in the same general text.
    const Case cases[] = {
        {"служба DNS-SD недоступна: Daemon not running", "служба DNS-SD недоступна: Daemon not running"},
        {"не удалось запросить адрес устройства: Bad state",
         "не удалось запросить адрес устройства: Bad state"},
        {dnssd::kNotFound, "устройство не найдено в сети"},
        {"", "устройство не найдено в сети"},
    };
    for (const Case& c : cases) {
        auto failure = failureOf(io, std::make_shared<NothingResolves>(c.reason), "");
        // Stops the test here on a null pointer, before describe is given one.
        ASSERT_NE(failure, nullptr) << c.reason;
        EXPECT_EQ(describe(failure), c.shown) << c.reason;
    }
    // Nothing found at all keeps its own code.
    try {
        // Rethrown because describe gives only the text, and the code can be read only from the
        // system_error itself.
        std::rethrow_exception(failureOf(io, std::make_shared<NothingResolves>(dnssd::kNotFound), ""));
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::noAddress));
    }
}

TEST(Resolver, WithoutAStackTheConnectionFailsWithWhyThereIsNone) {
    test::IoThreads io;
    // With a null backend there is nothing to ask, so the text passed as `unavailable` must come
    // out unchanged as the failure.
    EXPECT_EQ(describe(failureOf(io, nullptr, "служба DNS-SD недоступна: нет демона")),
              "служба DNS-SD недоступна: нет демона");
}

}  // namespace
}  // namespace lobbit
