/*
 * Turns Avahi events and error codes into what the backends hand to their callers: Russian error
 * texts, sets of browse results, resolved endpoints and registration names. Browser events update
 * one result set, and a short timer passes a copy of it to the owner. Resolver answers gather in a
 * collector that reports once, with endpoints or a reason. Registrations publish under a
 * mutex-guarded name that changes on collision, and their failures either throw or reach the
 * owner's callback, depending on whether publishOrThrow() is running.
 */
#include "discovery/dnssd_stack.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <algorithm>
#include <cstring>

namespace lobbit::dnssd::detail {

std::string avahiText(int avahiError) {
    switch (avahiError) {
        case AVAHI_ERR_DISCONNECTED:
            return "связь с avahi-daemon потеряна";
        case AVAHI_ERR_NO_DAEMON:
            return "avahi-daemon не запущен";
        case AVAHI_ERR_DBUS_ERROR:
            return "ошибка шины D-Bus";
        case AVAHI_ERR_NO_NETWORK:
            return "нет подходящей сети";
        case AVAHI_ERR_COLLISION:
            return "имя уже занято в сети";
        case AVAHI_ERR_TIMEOUT:
            return "время ожидания истекло";
        case AVAHI_ERR_TOO_MANY_CLIENTS:
        case AVAHI_ERR_TOO_MANY_OBJECTS:
        case AVAHI_ERR_TOO_MANY_ENTRIES:
            return "avahi-daemon перегружен запросами";
        case AVAHI_ERR_ACCESS_DENIED:
        case AVAHI_ERR_NOT_PERMITTED:
            return "нет доступа";
        case AVAHI_ERR_NO_MEMORY:
            return "недостаточно памяти";
        case AVAHI_ERR_OS:
            return "ошибка операционной системы";
        case AVAHI_ERR_BAD_STATE:
            return "служба в неподходящем состоянии";
        case AVAHI_ERR_NOT_FOUND:
            return "не найдено";
        case AVAHI_ERR_INVALID_HOST_NAME:
        case AVAHI_ERR_INVALID_SERVICE_NAME:
            return "недопустимое имя";
        case AVAHI_ERR_VERSION_MISMATCH:
            return "несовместимая версия avahi-daemon";
        case AVAHI_ERR_NOT_SUPPORTED:
            return "не поддерживается";
        // Codes without a text of their own keep their number, so the message can still be traced
        // to an Avahi error.
        default:
            return "внутренняя ошибка Avahi (код " + std::to_string(avahiError) + ")";
    }
}

std::string unavailableMessage(int avahiError) {
    return "служба DNS-SD недоступна: " + avahiText(avahiError);
}

void BrowseSink::handle(AvahiBrowserEvent event, AvahiIfIndex interface, AvahiProtocol protocol,
                        const char* name, const char* type, const char* domain,
                        const std::string& errorText) {
    switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE: {
            // Null strings become empty ones, since std::string cannot be built from a null
            // pointer.
            ServiceRef ref{name ? name : "", type ? type : "", domain ? domain : "", interface, protocol};
            auto found = std::find(all_.begin(), all_.end(), ref);
            // A repeated NEW adds no second entry and a REMOVE for an unknown service erases
            // nothing, yet both still schedule a delivery.
            if (event == AVAHI_BROWSER_NEW && found == all_.end()) all_.push_back(std::move(ref));
            if (event == AVAHI_BROWSER_REMOVE && found != all_.end()) all_.erase(found);
            // Later events in the same burst find pending_ set and just update all_; the running
            // timer delivers the final state.
            if (!pending_) pending_ = timer_.start(kCoalesceMs);
            if (!pending_) deliver(this);  // no timer: at once, as before
            break;
        }
        case AVAHI_BROWSER_FAILURE: {
            auto fail = onFail_;  // copied: it may destroy the Browse that owns this sink
            if (fail) fail(errorText);
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
}

void BrowseSink::deliver(void* self) {
    auto* sink = static_cast<BrowseSink*>(self);
    // Cleared first, or later changes would never start another timer.
    sink->pending_ = false;
    // Copied before the call: it may destroy the Browse that owns this sink.
    auto results = sink->onResults_;
    auto all = sink->all_;
    if (results) results(all);
}

void BrowseSink::lost(const std::string& why) {
    timer_.cancel();
    pending_ = false;
    auto results = onResults_;
    auto fail = onFail_;
    // The owner gets an empty set before the error, but only if something had been recorded.
    const bool hadAny = !all_.empty();
    all_.clear();
    if (hadAny && results) results({});
    if (fail) fail(why);
}

void ResolveCollector::add(const AvahiAddress& address, std::uint16_t port, AvahiIfIndex interface) {
    asio::ip::address ip;
    if (address.proto == AVAHI_PROTO_INET) {
        ip = asio::ip::address_v4(ntohl(address.data.ipv4.address));
    } else if (address.proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
        asio::ip::address_v6 v6(bytes);
        // A link-local address means nothing without the interface it was seen on.
        if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<asio::ip::scope_id_type>(interface));
        ip = v6;
    } else {
        return;
    }
    asio::ip::tcp::endpoint endpoint(ip, port);
    // Equality covers address, scope and port, so one link-local address seen on two interfaces
    // stays as two endpoints.
    if (std::find(endpoints_.begin(), endpoints_.end(), endpoint) == endpoints_.end()) {
        endpoints_.push_back(endpoint);
    }
}

int ResolveCollector::remainingMs() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // A deadline 15 ms in the past gives 0, not -15.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void ResolveCollector::finish() {
    // The callback is taken out and nulled explicitly, because a moved-from std::function has an
    // unspecified state; a second finish() then returns early.
    auto done = std::move(done_);
    done_ = nullptr;
    if (!done) return;
    std::string error;
    // Any endpoint outweighs recorded failures, so the error stays empty if one address family
    // answered.
    if (endpoints_.empty()) error = error_.empty() ? kNotFound : error_;
    done(std::move(endpoints_), error);
}

std::string publishFailedMessage(int avahiError) {
    return "не удалось объявить устройство в сети: " + avahiText(avahiError);
}

std::string browseFailedMessage(int avahiError) {
    return "не удалось начать поиск устройств: " + avahiText(avahiError);
}

std::string RegistrationBase::name() const {
    std::lock_guard lock(nameMutex_);
    return name_;
}

void RegistrationBase::publishOrThrow() {
    // While this is set, report() stores the first failure in syncError_ instead of calling
    // onFail_. A negative result from publish() takes precedence over that stored text.
    committing_ = true;
    int rc = publish();
    committing_ = false;
    if (rc < 0) throw std::runtime_error(publishFailedMessage(rc));
    if (!syncError_.empty()) throw std::runtime_error(syncError_);
}

void RegistrationBase::republish() {
    int rc = publish();
    if (rc < 0) report(publishFailedMessage(rc));
}

void RegistrationBase::report(const std::string& why) {
    if (committing_) {
        if (syncError_.empty()) syncError_ = why;
        return;
    }
    auto fail = onFail_;  // copied: the owner may destroy us from inside
    if (fail) fail(why);
}

void RegistrationBase::rename() {
    std::lock_guard lock(nameMutex_);
    // Avahi returns a newly allocated name, such as "Lamp #2" for "Lamp" and then "Lamp #3". On
    // null the old name stays.
    char* alternative = avahi_alternative_service_name(name_.c_str());
    if (alternative != nullptr) name_ = alternative;
    avahi_free(alternative);
}

int RegistrationBase::addUnderFreeName(const std::function<int(const std::string& name)>& add) {
    for (int attempt = 0; attempt < kMaxLocalRenames; ++attempt) {
        // name() returns a copy and releases the mutex, which isn't recursive, before rename()
        // locks it again.
        int rc = add(name());
        if (rc != AVAHI_ERR_COLLISION) return rc;
        // Also runs after the last collision, so on giving up name() holds a name that was never
        // tried.
        rename();
    }
    return AVAHI_ERR_COLLISION;
}

}  // namespace lobbit::dnssd::detail
