// Mode selection, the backend factory and what the interface itself defines.
#include "discovery/dnssd.hpp"

#include "discovery/dnssd_backends.hpp"
#include "discovery/mdns_watch.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace lobbit::dnssd {

void Backend::resolveFamily(const ServiceRef& service, int family, int timeoutMs, ResolvedFn done) {
    resolve(
        service, timeoutMs,
        [family, done = std::move(done)](std::vector<asio::ip::tcp::endpoint> eps, const std::string& error) {
            std::erase_if(eps, [family](const asio::ip::tcp::endpoint& e) {
                // Drops the other family: for kIPv4 an IPv6 endpoint gives false != true and is
                // erased.
                return e.address().is_v4() != (family == kIPv4);
            });
            // The stack's own error goes first; kNotFound covers a resolve that succeeded but left
            // no address of this family.
            done(eps, eps.empty() && error.empty() ? kNotFound : error);
        });
}

// The match is exact, so "Auto" or an empty text throws.
Mode parseMode(const std::string& text) {
    if (text == "auto") return Mode::automatic;
    if (text == "system") return Mode::system;
    if (text == "embedded") return Mode::embedded;
    throw std::invalid_argument("неизвестный режим DNS-SD «" + text +
                                "»: ожидается auto, system или embedded");
}

void Registration::onSettled(NameFn fn) {
    std::string name;
    {
        std::lock_guard lock(settledMutex_);
        // Storing fn and reading the name under one lock means a name confirmed at the same moment
        // is either read here or delivered by settled().
        onSettled_ = fn;
        name = settledName_;
    }
    if (!name.empty() && fn) fn(name);
}

void Registration::settled(const std::string& name) {
    NameFn fn;
    {
        std::lock_guard lock(settledMutex_);
        settledName_ = name;
        fn = onSettled_;
    }
    // Called with the lock released, so fn may call onSettled() without deadlock.
    if (fn) fn(name);
}

namespace {

std::shared_ptr<Backend> stackFor(Mode mode) {
    switch (mode) {
        case Mode::system:
            // With false, a daemon that answers but is not yet running is accepted; the automatic
            // mode below passes true and falls through to the embedded stack instead.
            return detail::makeSystemBackend(detail::kSystemDaemonWaitMs, false);
        case Mode::embedded:
            return detail::makeEmbeddedBackend();
        case Mode::automatic:
            break;
    }
    std::string daemonError;
    try {
        return detail::makeSystemBackend(detail::kAutoDaemonWaitMs, true);
    } catch (const std::runtime_error& e) {
        daemonError = e.what();
    }
    try {
        return detail::makeEmbeddedBackend();
    } catch (const std::runtime_error& e) {
        // When both fail, the message gives the embedded stack's reason first, then the daemon's.
        throw std::runtime_error(std::string(e.what()) + "; " + daemonError);
    }
}

}  // namespace

std::shared_ptr<Backend> makeBackend(Mode mode) {
    // LOBBIT_MDNS_WATCH=0 leaves the browse to the stack alone (to compare the two).
    const char* setting = std::getenv("LOBBIT_MDNS_WATCH");
    // Only the exact text "0" turns the watch off; unset or any other value keeps it.
    if (setting != nullptr && std::string(setting) == "0") return stackFor(mode);
    // The mode is captured by value, since the stack may be made after this function has returned.
    return detail::watchingBackend([mode] { return stackFor(mode); });
}

}  // namespace lobbit::dnssd
