/*
 * Spawns the send as a coroutine on the connection's strand; whatever exception ends it, or null,
 * reaches the completion handler, which has outcomeOf turn it into the single result passed to the
 * caller.
 */
#include "transfer/outgoing.hpp"

#include "connection/errors.hpp"
#include "connection/proto_err.hpp"

#include <asio/co_spawn.hpp>

namespace lobbit {

namespace {

SendOutcome outcomeOf(std::exception_ptr failure, bool cancelledByUser) {
    // A null exception gives the default outcome, whose kind is sent.
    if (!failure) return {};
    bool cancelled = cancelledByUser;
    try {
        std::rethrow_exception(failure);
    } catch (const ProtoErr& e) {
        // A ProtoErr of kind cancelled counts even when the flag is false; any other exception
        // leaves the flag to decide.
        cancelled = cancelled || e.kind() == ProtoErr::Kind::cancelled;
    } catch (...) {
    }
    if (cancelled) return {SendOutcome::Kind::cancelled, {}};
    return {SendOutcome::Kind::failed, describe(failure)};
}

}  // namespace

std::int64_t Outgoing::total() const {
    std::int64_t sum = 0;
    for (const auto& item : items) sum += item.size;
    return sum;
}

void startOutgoing(std::shared_ptr<TcpConnection> connection, ConnTimeouts timeouts, Outgoing what,
                   ProgressFn onProgress, std::function<bool()> cancelled,
                   std::function<void(const SendOutcome&)> done) {
    auto conn = Conn::make(std::move(connection), "", timeouts);
    asio::co_spawn(conn->c->strand(),
                   runSend(conn, std::move(what.myId), std::move(what.myName), std::move(what.items),
                           std::move(what.link), std::move(what.text), what.trace, std::move(onProgress)),
                   [cancelled = std::move(cancelled), done = std::move(done)](std::exception_ptr failure) {
                       // The order matters: success never asks `cancelled`, and an empty function
                       // is skipped, since calling it would throw std::bad_function_call.
                       done(outcomeOf(failure, failure && cancelled && cancelled()));
                   });
}

}  // namespace lobbit
