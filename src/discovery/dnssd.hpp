// DNS-SD (multicast DNS service discovery) behind one small interface, with two backends:
// the system's avahi-daemon through libavahi-client, and the embedded libavahi-core stack
// run inside the process where no daemon answers. Callbacks run on the backend's own thread;
// callers hand them on to their own executor and never block in them.
#pragma once

#include "discovery/service_ref.hpp"

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lobbit::dnssd {

inline constexpr const char* kServiceType = "_lobbit._tcp";
inline constexpr const char* kDomain = "local";
// Why a resolve found nothing when the stack itself is fine.
inline constexpr const char* kNotFound = "устройство не найдено в сети";

enum class Mode { automatic, system, embedded };

// Parses "auto", "system" or "embedded"; throws std::invalid_argument otherwise.
Mode parseMode(const std::string& text);

// Live advertisement; destroying it withdraws the service.
class Registration {
  public:
    using NameFn = std::function<void(const std::string& name)>;
    virtual ~Registration() = default;
    // The instance name the responder settled on (differs after a collision rename).
    virtual std::string name() const = 0;
    // Published on the network right now (false while the daemon or the stack is away, until it
    // is back and the service has been registered again). Safe from any thread.
    virtual bool visible() const { return true; }

    // fn hears every name the network has confirmed: the first, and the new one after each
    // collision rename; at once when one is confirmed already. It runs on the backend's thread:
    // hand the work on, never block.
    void onSettled(NameFn fn);

  protected:
    // The responder's probing found nobody else holding `name`.
    void settled(const std::string& name);

  private:
    std::mutex settledMutex_;
    NameFn onSettled_;
    std::string settledName_;
};

// Live browse; destroying it stops browsing.
class Browse {
  public:
    virtual ~Browse() = default;
};

class Backend {
  public:
    using ErrorFn = std::function<void(const std::string& description)>;
    using ResultsFn = std::function<void(const std::vector<ServiceRef>& all)>;
    using ResolvedFn =
        std::function<void(std::vector<asio::ip::tcp::endpoint> endpoints, const std::string& error)>;

    virtual ~Backend() = default;

    // "system" or "embedded": which stack answers. May wait for the stack to start, and throws
    // std::runtime_error when it could not.
    virtual const char* kind() const = 0;

    // Registers `name` (already shortened to fit 63 bytes) of kServiceType in kDomain on `port`,
    // no TXT record. onFail is called if the registration fails later (e.g. daemon gone).
    // Throws std::runtime_error when it cannot be created at all.
    virtual std::unique_ptr<Registration> advertise(const std::string& name, uint16_t port,
                                                    ErrorFn onFail) = 0;

    // Browses kServiceType in kDomain; onResults gets the complete current set after every change.
    virtual std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn onFail) = 0;

    // Resolves one browse result to its addresses (link-local IPv6 carries its interface as
    // scope id). Calls done exactly once: as soon as one address family has answered with
    // addresses (the other is not waited for: a peer may never have it), or with an empty list
    // and an error description when nothing resolves within `timeoutMs`.
    virtual void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) = 0;
    // The same for one address family only: kIPv4 or kIPv6. By default resolve() and a filter.
    virtual void resolveFamily(const ServiceRef& service, int family, int timeoutMs, ResolvedFn done);
    static constexpr int kIPv4 = 0;  // Avahi's numbering
    static constexpr int kIPv6 = 1;
};

// Picks the backend: `system` needs avahi-daemon to answer, `embedded` starts the in-process
// stack, `automatic` takes the daemon when it answers and the embedded stack otherwise.
// The stack starts on a thread of its own (avahi-daemon busy with a crowded network may take most
// of a second to answer), with a passive watch beside every browse that lists what it hears meanwhile:
// a stack that cannot start fails each advertise, browse and resolve through its callbacks, with
// a description of why. (With LOBBIT_MDNS_WATCH=0 there is no watch and the stack starts here:
// that throws std::runtime_error when it cannot.)
std::shared_ptr<Backend> makeBackend(Mode mode);

}  // namespace lobbit::dnssd
