#include "discovery/peer_list.hpp"

#include "discovery/net.hpp"
#include "discovery/resolver.hpp"
#include "transfer/display_text.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace lobbit {

namespace {

std::string lowerCase(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The " #2" a responder appends after a name collision. By hand: with a thousand devices on the
// network a regular expression per name was most of what an update cost.
std::string withoutCollisionSuffix(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    if (digits == name.size() || digits < 2 || name.compare(digits - 2, 2, " #") != 0) return name;
    return name.substr(0, digits - 2);
}

}  // namespace

std::optional<PeerInfo> peerFrom(const dnssd::ServiceRef& result, const std::string& myId) {
    const std::string name = withoutCollisionSuffix(result.name);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = name.find('|', start);
        pieces.push_back(name.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (pieces.size() < 2 || pieces[0] == myId) return std::nullopt;
    // The name is a stranger's choice: it is shown cut as every display name is.
    return PeerInfo{pieces[0], displayNameFrom(pieces[1]),
                    pieces.size() == 2 ? std::string() : lowerCase(pieces[2]), result};
}

std::string shownNameOf(const std::string& instanceName) {
    auto peer = peerFrom(dnssd::ServiceRef{instanceName, {}, {}, -1, -1}, {});
    return peer ? peer->name : displayNameFrom(instanceName);
}

void sortPeers(std::vector<PeerInfo>& peers) {
    // Made once per thread: making a collator costs more than sorting a long list with it.
    static thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) made.reset();
        if (made) made->setStrength(icu::Collator::SECONDARY);  // case is not a difference
        return made;
    }();
    if (!collator) {
        std::stable_sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return a.name < b.name; });
        return;
    }
    std::stable_sort(peers.begin(), peers.end(), [&](const PeerInfo& a, const PeerInfo& b) {
        UErrorCode err = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, err) == UCOL_LESS;
    });
}

void Net::startBrowser() {
    std::string error;
    auto mdns = backend(error);
    std::weak_ptr<Net> weak = weak_from_this();
    auto onFail = [weak](const std::string& why) {
        if (auto self = weak.lock())
            asio::post(self->queue, [self, why] { self->emitStatus("Ошибка поиска: " + why); });
    };
    if (!mdns) {
        onFail(error);
        return;
    }
    // An update that comes while the last one still waits in the queue takes its place: each
    // carries the whole set, and a crowded network sends them faster than they are sorted.
    struct Pending {
        std::mutex lock;
        std::optional<std::vector<dnssd::ServiceRef>> latest;
    };
    auto pending = std::make_shared<Pending>();
    try {
        browser_ = mdns->browse(
            [weak, pending](const std::vector<dnssd::ServiceRef>& all) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard guard(pending->lock);
                const bool queued = pending->latest.has_value();
                pending->latest = all;
                if (queued) return;
                asio::post(self->queue, [self, pending] {
                    std::vector<dnssd::ServiceRef> latest;
                    {
                        std::lock_guard taking(pending->lock);
                        latest = std::move(*pending->latest);
                        pending->latest.reset();
                    }
                    self->gotResults(latest);
                });
            },
            onFail);
    } catch (const std::exception& e) {
        onFail(e.what());
    }
}

void Net::gotResults(const std::vector<dnssd::ServiceRef>& results) {
    // One entry per DNS-SD instance, seen on however many interfaces: an id is a stranger's
    // claim, and two instances claiming one id are two entries, never one replacing the other.
    std::map<std::string, PeerInfo> map;
    for (const auto& r : results)
        if (auto peer = peerFrom(r, myId)) map.insert_or_assign(r.name, std::move(*peer));
    peersMap_ = std::move(map);
    std::vector<PeerInfo> sorted;
    for (const auto& [id, peer] : peersMap_) sorted.push_back(peer);
    sortPeers(sorted);
    emit(event::Peers{std::move(sorted)});
}

asio::awaitable<std::vector<asio::ip::tcp::endpoint>> Net::addressesOf(PeerInfo peer) {
    auto [mdns, error] = co_await onQueue([this] {
        std::string why;
        auto found = backend(why);
        return std::make_pair(found, why);
    });
    if (!mdns) throw std::runtime_error(error);
    co_return co_await resolveEndpoints(mdns, peer.endpoint, -1,
                                        static_cast<int>(options_.timeouts.connect.count()));
}

}  // namespace lobbit
