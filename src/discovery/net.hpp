// The network service: the device's identity, the listener and its DNS-SD advertisement, the
// browser and the list of nearby devices, the running receptions, and the one event outlet.
// Its state lives on one strand ("lobbit.net"). Receptions (transfer/receiver.hpp) run on their
// connections' own strands and reach it through their ReceptionHost and the registry, which is
// safe from any thread.
#pragma once

#include "connection/conn.hpp"
#include "discovery/dnssd.hpp"
#include "discovery/net_event.hpp"
#include "discovery/peer_list.hpp"  // for the callers of sortPeers and peerFrom
#include "discovery/reception_registry.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace lobbit {

class Listener;

class Net : public std::enable_shared_from_this<Net> {
  public:
    // Receptions at once, counted from their hello on; a sender past them is told the receiver
    // is busy.
    static constexpr int kMaxIncoming = 64;
    // Connections still in the key exchange or before their hello. They cost little and a real
    // peer leaves within milliseconds, so when the room is full the occupant with the least
    // progress goes, and never one whose hello arrives at the minimum rate: a stranger holding
    // connections open can delay a real sender but never lock it out.
    static constexpr int kMaxWaiting = 256;
    // A connection must have exchanged keys and sent its hello within this time, or have sent at
    // least kMinHelloProgress more of a long hello in each such period.
    static constexpr std::chrono::seconds kHandshakeLimit{10};
    static constexpr std::uint64_t kMinHelloProgress = 1u << 20;
    // Once its hello is in, a reception must receive this much in each period, counted over
    // partial records too; when every slot is taken, the one furthest below it makes room.
    static constexpr std::uint64_t kMinReceptionBytes = 64u << 10;
    static constexpr std::chrono::seconds kReceptionPeriod{10};
    // Threads of the disk pool Net makes when it is given none.
    static constexpr int kDiskThreads = 4;
    // While the advertisement is lost, how often its return is looked for.
    static constexpr std::chrono::milliseconds kVisibilityCheck{500};

    using OnEvent = std::function<void(const NetEvent&)>;

    struct Options {
        std::filesystem::path saveFolder;  // empty: "Lobbit" in the user's download folder
        std::uint16_t port = 0;            // 0: any free port
        dnssd::Mode mdns = dnssd::Mode::automatic;
        std::string myId;                         // empty: the machine's stable id
        std::string myName;                       // empty: the computer's display name
        std::shared_ptr<dnssd::Backend> backend;  // given: used instead of making one
        // Where each new connection runs; by default beside the service itself.
        std::function<asio::any_io_executor()> connectionExecutor;
        // Where folders are made, free names searched and long hellos parsed, away from the
        // connections' threads; by default a pool of kDiskThreads owned by the Net.
        asio::any_io_executor diskExecutor;
        // Every connection's deadlines, incoming and outgoing; the connect limit also bounds
        // resolving a peer's address.
        Conn::Timeouts timeouts;
        // Bounds on strangers' connections; tests shrink them.
        int maxReceptions = kMaxIncoming;
        int maxWaiting = kMaxWaiting;
        std::chrono::milliseconds waitingLimit = kHandshakeLimit;  // the handshake limit
        std::uint64_t minHelloProgress = kMinHelloProgress;
        std::uint64_t minReceptionBytes = kMinReceptionBytes;
        std::chrono::milliseconds receptionPeriod = kReceptionPeriod;
    };

    static std::shared_ptr<Net> make(asio::any_io_executor ex, Options options);

    const std::string myId;
    const std::string myName;
    const Strand queue;

    // ---- operations: run them on `queue` (call() does so from any other thread) ----
    void setOnEvent(OnEvent fn);
    void startListener(bool bonjour);
    void setReceiving(bool on);
    void listenerFailed(const std::string& description);
    // The DNS-SD stack lost the advertisement (daemon restarted, stack's socket gone): listening
    // goes on, the user hears it once, and again when the device is visible once more.
    void advertisementLost(const std::string& description);
    void cancelTransfer(const std::string& tid);
    // Ends everything for a clean exit: events, listening, browsing and every connection.
    void shutdown();
    void startBrowser();
    void gotResults(const std::vector<dnssd::ServiceRef>& results);

    bool hasListener() const { return listener_ != nullptr; }
    bool hasBrowser() const { return browser_ != nullptr; }
    bool advertising() const { return advertising_; }
    std::optional<std::uint16_t> myPort() const { return myPort_; }
    // The nearby devices by DNS-SD instance name.
    const std::map<std::string, PeerInfo>& peersMap() const { return peersMap_; }
    std::size_t receptionsRunning() const { return receptions_.cancellable(); }
    // Connections in the waiting room now; safe from any thread.
    std::size_t waitingConnections();
    // The instance name the network has confirmed for us (after any collision rename); empty
    // while not advertising or still probing. Each later rename is reported as a status.
    std::string advertisedName() const;

    // After shutdown(): waits, from outside the queue, until every reception has ended.
    bool waitIdle(std::chrono::milliseconds limit);

    // An unstarted outgoing connection to a nearby device; its address is resolved on start.
    std::shared_ptr<TcpConnection> connectionTo(const PeerInfo& peer);
    // The addresses a nearby device's endpoint resolves to now; throws when none answer within
    // the connect limit. From any thread but the queue.
    asio::awaitable<std::vector<asio::ip::tcp::endpoint>> addressesOf(PeerInfo peer);
    // The deadlines its connections are made with (Options::timeouts).
    const Conn::Timeouts& connectionTimeouts() const { return options_.timeouts; }

    const std::filesystem::path& saveFolder() const { return saveFolder_; }
    std::atomic<bool> trace{false};

    // Runs f on the queue and waits for its result; never call it from the queue itself.
    template <typename F>
    auto call(F&& f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        asio::post(queue, [&task] { task(); });
        return result.get();
    }

    // Runs f on the queue from a coroutine running elsewhere.
    template <typename F>
    asio::awaitable<decltype(std::declval<F>()())> onQueue(F f) {
        using R = decltype(f());
        co_return co_await asio::co_spawn(
            queue, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
            asio::use_awaitable);
    }

  private:
    class Reception;
    Net(asio::any_io_executor ex, Options options);
    void emit(NetEvent event);
    void emitStatus(std::string text);
    void nameSettled(const std::string& name);
    asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
    // Registers an accepted connection and runs its reception on the connection's strand.
    void startReception(asio::ip::tcp::socket socket);
    asio::awaitable<void> watchVisibility(std::shared_ptr<Listener> listener);
    std::shared_ptr<dnssd::Backend> backend(std::string& error);
    asio::any_io_executor connectionExecutor();

    asio::any_io_executor ex_;
    Options options_;
    // Made only when Options gave no disk executor; before everything that may still use it.
    std::unique_ptr<asio::thread_pool> ownDiskPool_;
    asio::any_io_executor disk_;
    std::filesystem::path saveFolder_;
    ReceptionRegistry receptions_;
    std::atomic<std::shared_ptr<const OnEvent>> onEvent_;

    // Before the listener and the browser: they are torn down while the stack still runs.
    std::shared_ptr<dnssd::Backend> backend_;
    std::shared_ptr<Listener> listener_;
    bool advertising_ = false;
    bool invisible_ = false;  // the advertisement is lost and the user was told
    std::unique_ptr<dnssd::Browse> browser_;
    std::map<std::string, PeerInfo> peersMap_;
    std::optional<std::uint16_t> myPort_;
};

}  // namespace lobbit
