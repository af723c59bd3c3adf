/*
 * Turns the backend's callback-style resolve into something a coroutine can await, and builds on
 * it a connection that looks up its own addresses. The connection gets two lookups: the first
 * takes whichever family answers and notes which it was, the second asks for the opposite one.
 * That note is the only state the two change and read between them, so the second has something to
 * ask only after the first has succeeded.
 */
#include "discovery/resolver.hpp"

#include "connection/errors.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

namespace lobbit {

using asio::ip::tcp;

// Parameters by value, as the frame keeps them.
asio::awaitable<std::vector<tcp::endpoint>> resolveEndpoints(std::shared_ptr<dnssd::Backend> mdns,
                                                             dnssd::ServiceRef ref, int family,
                                                             int timeoutMs) {
    auto initiation = [mdns, ref, family, timeoutMs](auto handler) {
        // The awaitable's handler can be moved but not copied, while a backend may copy the
        // callback it is given. Behind a shared pointer every copy leads to the same handler,
        // which may be called only once.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [shared](std::vector<tcp::endpoint> eps, const std::string& err) {
            // Never inline: the answer may come while resolve() is still running.
            auto ex = asio::get_associated_executor(*shared);
            // Posting to the handler's own executor also resumes the coroutine where it belongs,
            // whichever thread the backend answers on.
            asio::post(ex, [shared, eps = std::move(eps), err]() mutable { (*shared)(std::move(eps), err); });
        };
        if (family < 0)
            mdns->resolve(ref, timeoutMs, done);
        else
            mdns->resolveFamily(ref, family, timeoutMs, done);
    };
    auto [endpoints, why] = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                          void(std::vector<tcp::endpoint>, std::string)>(
        initiation, asio::use_awaitable);
    // The stack's own failure (the daemon gone, say) tells more than that nothing was found.
    if (endpoints.empty() && (why.empty() || why == dnssd::kNotFound))
        throw std::system_error(Errc::noAddress);
    if (endpoints.empty()) throw std::runtime_error(why);
    co_return endpoints;
}

std::shared_ptr<TcpConnection> connectionToService(asio::any_io_executor ex,
                                                   std::shared_ptr<dnssd::Backend> mdns,
                                                   std::string unavailable, dnssd::ServiceRef service,
                                                   std::chrono::milliseconds timeout) {
    const int timeoutMs = static_cast<int>(timeout.count());
    // The first family to answer is tried at once; the other only when that fails.
    auto firstWasV4 = std::make_shared<std::optional<bool>>();
    auto c = TcpConnection::toResolved(ex,
                                       [mdns, ref = service, error = std::move(unavailable), timeoutMs,
                                        firstWasV4]() -> asio::awaitable<std::vector<tcp::endpoint>> {
                                           if (!mdns) throw std::runtime_error(error);
                                           // An empty result has already become an exception in
                                           // there, so front() below has an element to read.
                                           auto eps = co_await resolveEndpoints(mdns, ref, -1, timeoutMs);
                                           *firstWasV4 = eps.front().address().is_v4();
                                           co_return eps;
                                       });
    c->fallback = [mdns, ref = std::move(service), timeoutMs,
                   firstWasV4]() -> asio::awaitable<std::vector<tcp::endpoint>> {
        // Without a first answer there is no opposite family to name, so the list is empty rather
        // than an error. After an IPv4 answer the flag is true and IPv6 is asked for.
        if (!mdns || !firstWasV4->has_value()) co_return std::vector<tcp::endpoint>{};
        co_return co_await resolveEndpoints(
            mdns, ref, **firstWasV4 ? dnssd::Backend::kIPv6 : dnssd::Backend::kIPv4, timeoutMs);
    };
    return c;
}

}  // namespace lobbit
