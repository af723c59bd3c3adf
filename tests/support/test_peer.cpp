// Peers the whole-program tests need and a real `lobbit` would never be: a sender that calls
// itself anything and sends anything, one that trickles a file in tiny records, a listener that
// never answers, and a DNS-SD advertisement under a chosen instance name. Lines it prints tell
// the test how far it has got.
//
//   test_peer send PORT NAME text|link BODY      a text or link under any sender name
//   test_peer file PORT NAME PATH REL            the file PATH announced as REL
//   test_peer trickle PORT SIZE CHUNK            one file of SIZE bytes in records of CHUNK bytes
//   test_peer silent                             "port N", then "key line" once one arrives
//   test_peer wrong HOW                          "port N", then a receiver that answers wrongly
//                                                (not-ack, close-for-ack, not-file-ok,
//                                                close-for-file-ok, stop-reading)
//   test_peer advertise INSTANCE PORT            "settled NAME" for each name the network confirms
//   test_peer impostor INSTANCE PORT             INSTANCE announced without probing, as a
//                                                responder that has not heard of anyone else:
//                                                whoever holds the name must move aside
#include "connection/big_endian.hpp"
#include "connection/errors.hpp"
#include "connection/key_ex.hpp"
#include "discovery/dnssd.hpp"
#include "support/loopback.hpp"
#include "support/wrong_receiver.hpp"
#include "transfer/messages.hpp"
#include "transfer/sender.hpp"

#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <cstdio>
#include <string>

using namespace lobbit;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void holdUntilKilled() {
    for (;;) ::pause();
}

std::uint16_t portOf(const char* text) {
    return static_cast<std::uint16_t>(std::stoul(text));
}

std::shared_ptr<Conn> connectTo(test::IoThreads& io, const char* port) {
    return Conn::make(TcpConnection::toHost(io.executor(), "127.0.0.1", portOf(port)), "");
}

int sendAs(const char* port, const std::string& name, const std::vector<SendItem>& items,
           const std::string& link, const std::string& text) {
    test::IoThreads io;
    auto conn = connectTo(io, port);
    test::runOn(conn, [&] { return runSend(conn, "ffffff", name, items, link, text, false, nullptr); });
    say("sent");
    return 0;
}

asio::awaitable<void> trickle(std::shared_ptr<Conn> conn, std::int64_t size, std::size_t chunk) {
    conn->start();
    co_await conn->waitReady();
    co_await KeyEx::asClient(*conn);
    std::vector<SendItem> items(1);
    items[0].rel = "trickle.bin";
    items[0].size = size;
    co_await conn->sendLine(msg::hello("ffffff", "Капля", items, "", ""));
    co_await conn->recvLine();
    const auto field = bigEndian::bytes(std::uint64_t(size));
    co_await conn->sendBlocking(field);
    const std::vector<std::uint8_t> bytes(chunk, 'x');
    for (std::int64_t left = size; left > 0; left -= std::int64_t(chunk))
        co_await conn->sendBlocking({bytes.data(), std::min<std::size_t>(chunk, std::size_t(left))});
    co_await conn->sendLine(msg::fileDone(0));
    co_await conn->recvLine();
    co_await conn->sendLine(msg::allDone());
    co_await conn->recvLine();
    conn->c->cancel();
}

int silent() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    say("port " + std::to_string(acceptor.local_endpoint().port()));
    auto socket = acceptor.accept();
    char ch = 0;
    while (asio::read(socket, asio::buffer(&ch, 1)) == 1 && ch != '\n') {
    }
    say("key line");
    holdUntilKilled();
}

int wrong(test::WrongAnswer how) {
    test::IoThreads io;
    test::WrongReceiver receiver(io.executor(), how);
    say("port " + std::to_string(receiver.port()));
    receiver.wait();
    holdUntilKilled();
}

int advertise(const std::string& instance, const char* port) {
    auto backend = dnssd::makeBackend(dnssd::Mode::embedded);
    auto registration = backend->advertise(instance, portOf(port), [](const std::string& why) {
        say("failed " + why);
        std::_Exit(1);
    });
    registration->onSettled([](const std::string& name) { say("settled " + name); });
    holdUntilKilled();
}

struct Impostor {
    std::string instance;
    std::uint16_t port;
    AvahiSEntryGroup* group = nullptr;
};

// Only the SRV record, unique and never probed: the holder of the name sees it conflict.
void impostorRunning(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* self = static_cast<Impostor*>(userdata);
    if (state != AVAHI_SERVER_RUNNING || self->group != nullptr) return;
    char name[AVAHI_DOMAIN_NAME_MAX];
    int rc = avahi_service_name_join(name, sizeof name, self->instance.c_str(), dnssd::kServiceType,
                                     dnssd::kDomain);
    AvahiRecord* srv =
        avahi_record_new_full(name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, AVAHI_DEFAULT_TTL_HOST_NAME);
    srv->data.srv.port = self->port;
    srv->data.srv.name = avahi_strdup("lobbit-impostor.local");
    self->group = avahi_s_entry_group_new(server, nullptr, nullptr);
    if (rc == AVAHI_OK)
        rc = avahi_server_add(server, self->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                              static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_NO_PROBE),
                              srv);
    avahi_record_unref(srv);
    if (rc == AVAHI_OK) rc = avahi_s_entry_group_commit(self->group);
    say(rc == AVAHI_OK ? "announced" : std::string("failed ") + avahi_strerror(rc));
}

int impostor(const std::string& instance, const char* port) {
    Impostor self{instance, portOf(port)};
    avahi_set_log_function([](AvahiLogLevel, const char*) {});
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    config.publish_addresses = 0;  // the loopback addresses are someone else's already
    config.use_ipv6 = 0;
    config.disallow_other_stacks = 0;
    config.host_name = avahi_strdup("lobbit-impostor");
    int error = 0;
    AvahiServer* server =
        avahi_server_new(avahi_simple_poll_get(poll), &config, &impostorRunning, &self, &error);
    avahi_server_config_free(&config);
    if (server == nullptr) throw std::runtime_error(avahi_strerror(error));
    avahi_simple_poll_loop(poll);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "send" && argc == 6) {
            const bool link = std::string(argv[4]) == "link";
            return sendAs(argv[2], argv[3], {}, link ? argv[5] : "", link ? "" : argv[5]);
        }
        if (mode == "file" && argc == 6) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(argv[4], ec);
            return sendAs(argv[2], argv[3], {{argv[4], argv[5], ec ? 0 : std::int64_t(size)}}, "", "");
        }
        if (mode == "trickle" && argc == 5) {
            test::IoThreads io;
            auto conn = connectTo(io, argv[2]);
            test::runOn(conn->c->strand(), trickle(conn, std::stoll(argv[3]), std::stoul(argv[4])));
            say("sent");
            return 0;
        }
        if (mode == "silent" && argc == 2) return silent();
        if (mode == "wrong" && argc == 3)
            if (auto how = test::wrongAnswerNamed(argv[2])) return wrong(*how);
        if (mode == "advertise" && argc == 4) return advertise(argv[2], argv[3]);
        if (mode == "impostor" && argc == 4) return impostor(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_peer: %s\n", describe(e).c_str());
        return 1;
    }
    std::fprintf(stderr, "test_peer: bad arguments\n");
    return 2;
}
