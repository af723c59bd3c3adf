/*
 * Builds the service and carries each accepted socket through its reception. startReception()
 * wraps the socket in a Conn, admits it to the registry and spawns handleIncoming() on the
 * connection's strand, with a Reception that turns the ticket into registry calls and events. When
 * that coroutine ends, its completion handler removes the registry entry, which is what waitIdle()
 * polls for. Events leave through one atomically swapped callback, so connection strands can emit
 * while it is being replaced.
 */
#include "discovery/net.hpp"

#include "connection/errors.hpp"
#include "discovery/identity.hpp"
#include "discovery/resolver.hpp"
#include "transfer/display_text.hpp"
#include "transfer/receiver.hpp"
#include "transfer/save_folder.hpp"

#include <asio/co_spawn.hpp>

#include <thread>

namespace lobbit {

// What one reception reports and asks, carried to the service. It keeps the service alive
// until the reception has ended.
class Net::Reception : public ReceptionHost {
  public:
    Reception(std::shared_ptr<Net> net, std::uint64_t ticket) : net_(std::move(net)), ticket_(ticket) {}

    bool leaveWaiting() override { return net_->receptions_.leaveWaiting(ticket_); }
    bool takeSlot() override { return net_->receptions_.takeSlot(ticket_); }
    void releaseSlot() override { net_->receptions_.releaseSlot(ticket_); }
    void pace(std::int64_t behind) override { net_->receptions_.pace(ticket_, behind); }
    // One status per busy spell: firstRefusal() sets a flag that the registry clears once the
    // taken slots fall below the limit. An empty reason stands for the slot limit itself.
    void refusedBusy(const std::string& senderName, const std::string& reason) override {
        if (!net_->receptions_.firstRefusal()) return;
        const std::string why = reason.empty() ? "достигнут предел одновременных приёмов (" +
                                                     std::to_string(net_->receptions_.maxReceptions()) + ")"
                                               : reason;
        net_->emitStatus("Приём отклонён: " + why + "; отправитель " + senderName +
                         " получил ответ «занято»");
    }
    void started(const std::string& tid) override { net_->receptions_.started(ticket_, tid); }
    // Not a plain query: the registry also forgets the transfer id here, so a later cancel by that
    // id no longer finds this reception.
    ReceptionEnd finished() override {
        switch (net_->receptions_.finished(ticket_)) {
            case ReceptionRegistry::Ending::cancelled:
                return ReceptionEnd::cancelled;
            case ReceptionRegistry::Ending::tooSlow:
                return ReceptionEnd::tooSlow;
            case ReceptionRegistry::Ending::switchedOff:
                return ReceptionEnd::switchedOff;
            case ReceptionRegistry::Ending::normal:
                break;
        }
        return ReceptionEnd::normal;
    }

    void status(std::string text) override { net_->emitStatus(std::move(text)); }
    void row(const TransferInfo& info) override { net_->emit(event::Transfer{info}); }
    void linkReceived(std::string url, std::string from) override {
        net_->emit(event::LinkReceived{std::move(url), std::move(from)});
    }
    void reveal(std::vector<std::filesystem::path> items) override {
        net_->emit(event::Reveal{std::move(items)});
    }
    void received(ReceptionOutcome what) override { net_->emit(event::Received{std::move(what)}); }

  private:
    const std::shared_ptr<Net> net_;
    const std::uint64_t ticket_;
};

std::shared_ptr<Net> Net::make(asio::any_io_executor ex, Options options) {
    // The constructor is private, out of make_shared's reach. A shared_ptr must own the object
    // because startReception() calls shared_from_this().
    return std::shared_ptr<Net>(new Net(std::move(ex), std::move(options)));
}

// Members are initialized in declaration order: queue copies ex before ex_ takes it, and the two
// names read options before options_ takes it. Whatever comes later must read options_.
Net::Net(asio::any_io_executor ex, Options options)
    : myId(options.myId.empty() ? identity::stableId() : options.myId),
      myName(options.myName.empty() ? identity::displayName() : displayNameFrom(options.myName)),
      queue(asio::make_strand(ex)),
      ex_(std::move(ex)),
      options_(std::move(options)),
      saveFolder_(options_.saveFolder.empty() ? defaultSaveFolder() : options_.saveFolder),
      receptions_(
          {options_.maxReceptions, options_.maxWaiting, options_.minHelloProgress, options_.waitingLimit}) {
    if (options_.diskExecutor) {
        disk_ = options_.diskExecutor;
    } else {
        ownDiskPool_ = std::make_unique<asio::thread_pool>(kDiskThreads);
        disk_ = ownDiskPool_->get_executor();
    }
}

asio::any_io_executor Net::connectionExecutor() {
    return options_.connectionExecutor ? options_.connectionExecutor() : ex_;
}

void Net::setOnEvent(OnEvent fn) {
    // An emit() that has already loaded the old function still finishes in it.
    onEvent_.store(std::make_shared<const OnEvent>(std::move(fn)));
}

void Net::emit(NetEvent event) {
    // The local pointer keeps the function alive while it runs, even if it is replaced meanwhile.
    // It is null before the first setOnEvent() and holds an empty function after
    // setOnEvent(nullptr); both drop the event.
    auto fn = onEvent_.load();
    if (fn && *fn) (*fn)(event);
}

void Net::emitStatus(std::string text) {
    emit(event::Status{std::move(text)});
}

// Made on first need, then kept. A failure leaves backend_ null and its reason in error, so the
// next call tries again. backend_ has no lock, so addressesOf() comes here through the queue.
std::shared_ptr<dnssd::Backend> Net::backend(std::string& error) {
    if (!backend_) backend_ = options_.backend;
    if (!backend_) {
        try {
            backend_ = dnssd::makeBackend(options_.mdns);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    return backend_;
}

void Net::startReception(asio::ip::tcp::socket socket) {
    auto conn = Conn::make(TcpConnection::accepted(std::move(socket)), "in", options_.timeouts);
    // A newcomer refused for lack of room gets a ticket too, and its connection is already
    // cancelled here. Its coroutine is spawned all the same, so that ended() removes the entry.
    const std::uint64_t ticket = receptions_.admit(conn);
    ReceptionSetup setup{saveFolder_,
                         disk_,
                         options_.waitingLimit,
                         options_.minHelloProgress,
                         options_.minReceptionBytes,
                         options_.receptionPeriod,
                         trace.load()};
    auto self = shared_from_this();
    asio::co_spawn(conn->c->strand(),
                   handleIncoming(conn, std::move(setup), std::make_shared<Reception>(self, ticket)),
                   [self, ticket](std::exception_ptr e) {
                       // Reached whether the coroutine returned or threw; e is null after a normal
                       // return. Without ended() the entry would stay and waitIdle() would run to
                       // its limit.
                       reportEscaped("reception", e);
                       self->receptions_.ended(ticket);
                   });
}

std::size_t Net::waitingConnections() {
    return receptions_.waiting();
}

void Net::shutdown() {
    // Events go first, so that what the next steps report reaches nobody. Nothing here waits for
    // the receptions to end; that is left to waitIdle().
    setOnEvent(nullptr);
    setReceiving(false);
    browser_.reset();
}

bool Net::waitIdle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The count is tested before the clock, so even a limit of 0 gives true when no reception is
    // left.
    while (receptions_.size() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Net::cancelTransfer(const std::string& tid) {
    receptions_.cancel(tid);
}

std::shared_ptr<TcpConnection> Net::connectionTo(const PeerInfo& peer) {
    std::string error;
    auto mdns = backend(error);
    // A backend that could not be made does not stop this call: the null pointer and the error
    // text are handed on together.
    auto c = connectionToService(connectionExecutor(), std::move(mdns), error, peer.endpoint,
                                 options_.timeouts.connect);
    // Interface indexes are positive; anything else becomes 0, so -1 gives 0 and 3 stays 3.
    c->linkLocalInterface = peer.endpoint.interface > 0 ? peer.endpoint.interface : 0;
    return c;
}

}  // namespace lobbit
