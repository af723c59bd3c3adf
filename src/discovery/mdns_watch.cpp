#include "discovery/mdns_watch.hpp"

#include "discovery/mdns_packet.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace lobbit::dnssd::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";
// Asked of the kernel for each socket (it caps it at net.core.rmem_max): a crowd answers a query
// with hundreds of packets at once.
constexpr int kReceiveBuffer = 4 << 20;
// As many as the embedded stack's cache holds; past that the soonest to expire goes first.
constexpr std::size_t kMaxEntries = 32768;
// The same pace of deliveries as the stack's own browse results.
constexpr auto kCoalesce = 20ms;
// Interfaces and addresses come and go: the kernel says so on a netlink socket, and the watch
// looks again this soon after (a change comes as a burst of messages). Without a word from the
// kernel it looks again only after kRescan, so an idle program is not woken for nothing.
constexpr auto kRescanAfterChange = 200ms;
constexpr auto kRescan = 60s;
// A device Avahi lists anew this soon after the watch heard its goodbye is Avahi's older news.
constexpr auto kAvahiLag = 250ms;
// A goodbye is remembered this long at least, then only while Avahi still lists the device.
constexpr auto kGoodbyeMemory = 10s;
// One question for our service's pointers: the header (no id, no flags, one question), then
// "_lobbit._tcp.local.", type PTR, class IN.
constexpr std::string_view kQuery{"\0\0\0\0\0\1\0\0\0\0\0\0\7_lobbit\4_tcp\5local\0\0\14\0\1", 36};
// When the question goes out again on an interface from which no answer came: a responder busy
// with a burst of its own may drop it.
constexpr std::array<std::chrono::milliseconds, 3> kAskAgain{100ms, 250ms, 1000ms};
// Datagrams read from one socket before the others get their turn.
constexpr int kReadBurst = 256;

struct RefLess {
    bool operator()(const ServiceRef& a, const ServiceRef& b) const {
        return std::tie(a.name, a.interface, a.protocol, a.type, a.domain) <
               std::tie(b.name, b.interface, b.protocol, b.type, b.domain);
    }
};
using RefSet = std::set<ServiceRef, RefLess>;

// Services with a time each, bounded: the entry with the earliest time goes first when full.
class TimedRefs {
  public:
    void put(const ServiceRef& ref, Clock::time_point at) {
        erase(ref);
        if (byRef_.size() >= kMaxEntries) erase(*byTime_.begin()->second);
        auto placed = byRef_.emplace(ref, at).first;
        byTime_.emplace(at, &placed->first);
    }
    void erase(const ServiceRef& ref) {
        auto found = byRef_.find(ref);
        if (found == byRef_.end()) return;
        byTime_.erase({found->second, &found->first});
        byRef_.erase(found);
    }
    std::optional<Clock::time_point> timeOf(const ServiceRef& ref) const {
        auto found = byRef_.find(ref);
        return found == byRef_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<Clock::time_point> earliest() const {
        return byTime_.empty() ? std::nullopt : std::optional(byTime_.begin()->first);
    }
    // Removes every entry whose time is before `cut` and for which keep(ref) is false.
    template <class Keep>
    bool eraseBefore(Clock::time_point cut, Keep keep) {
        std::vector<ServiceRef> gone;
        for (auto it = byTime_.begin(); it != byTime_.end() && it->first < cut; ++it)
            if (!keep(*it->second)) gone.push_back(*it->second);
        for (const auto& ref : gone) erase(ref);
        return !gone.empty();
    }
    const std::map<ServiceRef, Clock::time_point, RefLess>& all() const { return byRef_; }

  private:
    std::map<ServiceRef, Clock::time_point, RefLess> byRef_;
    std::set<std::pair<Clock::time_point, const ServiceRef*>> byTime_;
};

// LOBBIT_MDNS_DEBUG: what the watch asks, hears and hands on, with the time of day.
bool debug() {
    static const bool on = std::getenv("LOBBIT_MDNS_DEBUG") != nullptr;
    return on;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A UDP socket on `port` that shares it as Avahi's do, with a large buffer and the arrival
// interface reported; bound to `address` (an mDNS group or, for tests, a unicast address).
int openSocket(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1, no = 0, buffer = kReceiveBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // best effort
    if (family == AF_INET) {
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &yes, sizeof yes);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &no, sizeof no);  // only the groups joined here
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &yes, sizeof yes);
    }
    // Only responses reach the watch: the questions on the link, our own stack's among them, are
    // dropped by the kernel instead of waking the thread. The filter sees the datagram from its
    // UDP header on; the DNS flags follow it, QR the top bit of their first byte.
    static sock_filter onlyResponses[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 8 + 2),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(onlyResponses)), onlyResponses};
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);  // best effort
    if (::bind(fd, address, length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The interfaces the stack uses (up, multicast or loopback, not point-to-point), by index, with
// their addresses.
using Interfaces = std::map<int, std::vector<Subnet>>;

// The indexes of those with an address of `family`.
std::set<int> withFamily(const Interfaces& interfaces, int family) {
    std::set<int> found;
    for (const auto& [index, subnets] : interfaces)
        for (const auto& subnet : subnets)
            if (subnet.family == family) found.insert(index);
    return found;
}

// The 4 or 16 bytes of the address in `address`, of `family`.
const std::uint8_t* addressBytes(const void* address, int family) {
    return family == AF_INET
               ? reinterpret_cast<const std::uint8_t*>(&static_cast<const sockaddr_in*>(address)->sin_addr)
               : reinterpret_cast<const std::uint8_t*>(&static_cast<const sockaddr_in6*>(address)->sin6_addr);
}

int addressLength(int family) {
    return family == AF_INET ? 4 : 16;
}

int prefixOf(const sockaddr* mask, int family) {
    if (mask == nullptr) return 8 * addressLength(family);
    const std::uint8_t* bytes = addressBytes(mask, family);
    int bits = 0;
    for (int i = 0; i < addressLength(family); ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

Interfaces scanInterfaces() {
    Interfaces found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_POINTOPOINT) != 0 ||
            (i->ifa_flags & (IFF_MULTICAST | IFF_LOOPBACK)) == 0)
            continue;
        const int index = static_cast<int>(::if_nametoindex(i->ifa_name));
        if (index <= 0) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        Subnet subnet;
        subnet.family = family;
        std::memcpy(subnet.address.data(), addressBytes(i->ifa_addr, family),
                    static_cast<std::size_t>(addressLength(family)));
        subnet.prefix = prefixOf(i->ifa_netmask, family);
        found[index].push_back(subnet);
    }
    ::freeifaddrs(list);
    return found;
}

// The watch's sockets, its thread and the merged set. Shared with the thread, which may outlive
// the Browse when that is destroyed from inside a delivery.
class Watcher : public std::enable_shared_from_this<Watcher> {
  public:
    Watcher(WatchOptions options, Backend::ResultsFn onResults)
        : options_(std::move(options)), onResults_(std::move(onResults)) {}
    ~Watcher() {
        closeFd(v4_);
        closeFd(askV4_);
        closeFd(askV6_);
        for (auto& [index, fd] : v6_) closeFd(fd);
        closeFd(wake_);
        closeFd(links_);
    }

    // False when the port cannot be had: then there is no watch.
    bool open() {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) return false;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(options_.port);
        const char* at = options_.bindAddress.empty() ? kGroupV4 : options_.bindAddress.c_str();
        if (::inet_pton(AF_INET, at, &v4.sin_addr) != 1) return false;
        v4_ = openSocket(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        if (!unicastOnly()) {
            openAskSockets();
            openLinkWatch();
            rescan();
        } else {
            subnets_ = scanInterfaces();
        }
        return v4_ >= 0 || !v6_.empty();
    }

    void start() {
        thread_ = std::thread([self = shared_from_this()] {
            ::pthread_setname_np(::pthread_self(), "lobbit-mdns");
            self->run();
        });
    }

    // No delivery starts after this returns (unless called from inside one, which ends it).
    void stop() {
        stopping_ = true;
        wake();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    // Avahi's complete current set; from its poll thread, so only stored here.
    void avahiResults(const std::vector<ServiceRef>& all) {
        {
            std::lock_guard lock(avahiMutex_);
            avahiLatest_ = all;
        }
        wake();
    }

  private:
    bool unicastOnly() const { return !options_.bindAddress.empty(); }

    bool fromLink(const sockaddr_storage& from, int index) const {
        const auto found = subnets_.find(index);
        if (found == subnets_.end()) return false;
        return onLink(from.ss_family, addressBytes(&from, from.ss_family), found->second);
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    }

    void run() {
        std::vector<pollfd> fds;
        auto nextRescan = Clock::now() + kRescan;
        while (!stopping_) {
            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            for (int fd : {v4_, askV4_, askV6_})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            for (auto& [index, fd] : v6_) fds.push_back({fd, POLLIN, 0});
            if (links_ >= 0) fds.push_back({links_, POLLIN, 0});
            auto until = unicastOnly() ? Clock::now() + 1h : nextRescan;
            if (due_) until = std::min(until, *due_);
            if (auto expiry = watched_.earliest()) until = std::min(until, *expiry);
            if (auto ask = nextAsk()) until = std::min(until, *ask);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 3600000)));
            if (stopping_) break;
            for (const auto& p : fds) {
                // An error pending on a socket is read (and so cleared) like a datagram.
                if ((p.revents & (POLLIN | POLLERR)) == 0) continue;
                if (p.fd == wake_) {
                    std::uint64_t count;
                    [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
                    takeAvahi();
                } else if (p.fd == links_) {
                    std::array<char, 8192> message;
                    while (::recv(links_, message.data(), message.size(), MSG_DONTWAIT) > 0) {
                    }
                    nextRescan = std::min(nextRescan, Clock::now() + kRescanAfterChange);
                } else {
                    drain(p.fd, p.fd == v4_ || p.fd == askV4_ ? AF_INET : AF_INET6);
                }
            }
            const auto now = Clock::now();
            if (watched_.eraseBefore(now, [](const ServiceRef&) { return false; })) changed();
            if (!unicastOnly() && now >= nextRescan) {
                rescan();
                forgetGoodbyes(now);
                nextRescan = now + kRescan;
            }
            askDue(now);
            if (due_ && now >= *due_) deliver();
        }
    }

    void drain(int fd, int family) {
        std::array<std::uint8_t, kMaxMdnsPacket> buffer;
        for (int n = 0; n < kReadBurst; ++n) {
            sockaddr_storage from{};
            alignas(cmsghdr) std::array<char, 128> control;
            iovec io{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            const ssize_t got = ::recvmsg(fd, &msg, 0);
            if (got < 0) return;  // drained (or a passing error: the next wake reads on)
            int index = -1;
            std::uint16_t port = 0;
            if (family == AF_INET && from.ss_family == AF_INET) {
                port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        index = info.ipi_ifindex;
                    }
            } else if (family == AF_INET6 && from.ss_family == AF_INET6) {
                port = ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        index = static_cast<int>(info.ipi6_ifindex);
                    }
            }
            // Responders answer from the mDNS port; Avahi ignores anything else, and so do we.
            if (port != options_.port || index <= 0) continue;
            // Sent to us rather than to the group: only from the link.
            if ((fd == askV4_ || fd == askV6_ || unicastOnly()) && !fromLink(from, index)) continue;
            if (!unicastOnly() && (family == AF_INET ? joinedV4_.count(index) == 0 : v6_.count(index) == 0))
                continue;
            const std::size_t length = std::min(static_cast<std::size_t>(got), buffer.size());
            const auto now = Clock::now();
            const auto ptrs = servicePtrs(std::span(buffer.data(), length));
            for (const auto& ptr : ptrs)
                heard(ptr, index, family == AF_INET ? Backend::kIPv4 : Backend::kIPv6, now);
            const bool asked = fd == askV4_ || fd == askV6_;
            if (!ptrs.empty() && asked) asks_.erase({family, index});
            if (debug() && !ptrs.empty())
                std::fprintf(stderr, "mdns watch %.3f: %zu pointers %s on interface %d\n", wallSeconds(),
                             ptrs.size(), asked ? "answered" : "heard", index);
        }
    }

    void heard(const ServicePtr& ptr, int index, int protocol, Clock::time_point now) {
        ServiceRef ref{ptr.instance, kServiceType, kDomain, index, protocol};
        if (ptr.ttl == 0) {
            watched_.erase(ref);
            goodbyes_.put(ref, now);
        } else {
            goodbyes_.erase(ref);
            watched_.put(ref, now + std::chrono::seconds(ptr.ttl));
        }
        changed();
    }

    void takeAvahi() {
        std::optional<std::vector<ServiceRef>> latest;
        {
            std::lock_guard lock(avahiMutex_);
            latest.swap(avahiLatest_);
        }
        if (!latest) return;
        RefSet now(latest->begin(), latest->end());
        const auto at = Clock::now();
        // Listed anew by Avahi after a goodbye: the device is back.
        for (const auto& ref : now) {
            if (avahi_.count(ref) != 0) continue;
            if (auto bye = goodbyes_.timeOf(ref); bye && at - *bye > kAvahiLag) goodbyes_.erase(ref);
        }
        avahi_ = std::move(now);
        changed();
    }

    void forgetGoodbyes(Clock::time_point now) {
        goodbyes_.eraseBefore(now - kGoodbyeMemory,
                              [this](const ServiceRef& ref) { return avahi_.count(ref) != 0; });
    }

    void changed() {
        if (!due_) due_ = Clock::now() + kCoalesce;
    }

    void deliver() {
        due_.reset();
        std::vector<ServiceRef> all;
        for (const auto& ref : avahi_)
            if (!goodbyes_.timeOf(ref)) all.push_back(ref);
        for (const auto& [ref, expiry] : watched_.all())
            if (avahi_.count(ref) == 0) all.push_back(ref);
        std::sort(all.begin(), all.end(), RefLess{});
        if (all == delivered_) return;
        delivered_ = all;
        if (debug()) std::fprintf(stderr, "mdns watch %.3f: %zu delivered\n", wallSeconds(), all.size());
        if (onResults_) onResults_(all);
    }

    // Joins the IPv4 group on new interfaces and opens an IPv6 socket on each; a failed join is
    // only an interface the watch does not hear.
    void rescan() {
        subnets_ = scanInterfaces();
        const std::set<int> v4 = withFamily(subnets_, AF_INET), v6 = withFamily(subnets_, AF_INET6);
        std::erase_if(joinedV4_, [&](int index) { return v4.count(index) == 0; });
        if (v4_ >= 0)
            for (int index : v4) {
                if (joinedV4_.count(index) != 0) continue;
                ip_mreqn join{};
                ::inet_pton(AF_INET, kGroupV4, &join.imr_multiaddr);
                join.imr_ifindex = index;
                const int rc = ::setsockopt(v4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
                if (rc != 0 && errno != EADDRINUSE) continue;
                joinedV4_.insert(index);
                asks_[{AF_INET, index}] = Ask{};
            }
        for (auto it = v6_.begin(); it != v6_.end();) {
            if (v6.count(it->first) != 0) {
                ++it;
                continue;
            }
            closeFd(it->second);
            it = v6_.erase(it);
        }
        for (int index : v6) {
            if (v6_.count(index) != 0) continue;
            // Bound to the group on this link: unicast to the port stays with the stack's sockets.
            sockaddr_in6 group{};
            group.sin6_family = AF_INET6;
            group.sin6_port = htons(options_.port);
            group.sin6_scope_id = static_cast<std::uint32_t>(index);
            ::inet_pton(AF_INET6, kGroupV6, &group.sin6_addr);
            int fd = openSocket(AF_INET6, reinterpret_cast<sockaddr*>(&group), sizeof group);
            if (fd < 0) continue;
            ipv6_mreq join{};
            join.ipv6mr_multiaddr = group.sin6_addr;
            join.ipv6mr_interface = static_cast<unsigned>(index);
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
                closeFd(fd);
                continue;
            }
            v6_.emplace(index, fd);
            asks_[{AF_INET6, index}] = Ask{};
        }
    }

    // The stack's first query may wait a second or more (for its own start, or after another
    // program's question it takes for its own), and a responder that multicast its records within
    // the last second must not multicast them again. So the watch asks on each interface it joins
    // (again, shortly, while no answer comes), from a port of its own: a responder answers such a
    // question by unicast to that port (RFC 6762, 6.7), at once and to the watch alone.
    void askV4(int index) {
        if (askV4_ < 0) return;
        ip_mreqn via{};
        via.imr_ifindex = index;
        if (::setsockopt(askV4_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return;
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(options_.port);
        ::inet_pton(AF_INET, kGroupV4, &group.sin_addr);
        ::sendto(askV4_, kQuery.data(), kQuery.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }

    void askV6(int index) {
        if (askV6_ < 0) return;
        const auto via = static_cast<unsigned>(index);
        if (::setsockopt(askV6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &via, sizeof via) != 0) return;
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(options_.port);
        group.sin6_scope_id = via;
        ::inet_pton(AF_INET6, kGroupV6, &group.sin6_addr);
        ::sendto(askV6_, kQuery.data(), kQuery.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }

    // Sends the questions that are due; an interface is asked at most 1 + kAskAgain.size() times.
    void askDue(Clock::time_point now) {
        for (auto it = asks_.begin(); it != asks_.end();) {
            auto& [key, ask] = *it;
            if (ask.next > now) {
                ++it;
                continue;
            }
            key.first == AF_INET ? askV4(key.second) : askV6(key.second);
            if (debug())
                std::fprintf(stderr, "mdns watch %.3f: asked on interface %d (%s)\n", wallSeconds(),
                             key.second, key.first == AF_INET ? "IPv4" : "IPv6");
            if (ask.sent == kAskAgain.size()) {
                it = asks_.erase(it);
                continue;
            }
            ask.next = now + kAskAgain[ask.sent++];
            ++it;
        }
    }

    std::optional<Clock::time_point> nextAsk() const {
        std::optional<Clock::time_point> first;
        for (const auto& [key, ask] : asks_)
            if (!first || ask.next < *first) first = ask.next;
        return first;
    }

    // Tells of links and addresses that come and go; without it the watch still looks every kRescan.
    void openLinkWatch() {
        links_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (links_ < 0) return;
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(links_, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) closeFd(links_);
    }

    // The sockets the questions go out on and their answers come back to, on a free port.
    void openAskSockets() {
        const int hops = 255;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        askV4_ = openSocket(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        if (askV4_ >= 0) ::setsockopt(askV4_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        askV6_ = openSocket(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        if (askV6_ >= 0) ::setsockopt(askV6_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    }

    const WatchOptions options_;
    const Backend::ResultsFn onResults_;
    int wake_ = -1;
    int links_ = -1;  // netlink: interfaces and addresses changed
    int v4_ = -1;
    int askV4_ = -1, askV6_ = -1;  // questions out, unicast answers in
    std::map<int, int> v6_;        // interface index -> socket
    std::set<int> joinedV4_;
    Interfaces subnets_;
    struct Ask {
        Clock::time_point next{};  // the epoch: at once
        std::size_t sent = 0;
    };
    std::map<std::pair<int, int>, Ask> asks_;  // (family, interface) still to be asked
    std::thread thread_;
    std::atomic<bool> stopping_ = false;

    std::mutex avahiMutex_;
    std::optional<std::vector<ServiceRef>> avahiLatest_;  // avahiMutex_

    // The watch thread's own, from here on.
    RefSet avahi_;
    TimedRefs watched_;   // time: when the record expires
    TimedRefs goodbyes_;  // time: when the goodbye was heard
    std::optional<Clock::time_point> due_;
    std::vector<ServiceRef> delivered_;
};

class WatchedBrowse final : public Browse {
  public:
    WatchedBrowse(std::shared_ptr<Watcher> watcher, std::unique_ptr<Browse> avahi)
        : watcher_(std::move(watcher)), avahi_(std::move(avahi)) {}
    ~WatchedBrowse() override {
        avahi_.reset();  // first: it may be handing the watcher a set right now
        watcher_->stop();
    }

  private:
    std::shared_ptr<Watcher> watcher_;
    std::unique_ptr<Browse> avahi_;
};

}  // namespace

bool onLink(int family, const std::uint8_t* address, const std::vector<Subnet>& subnets) {
    if (family == AF_INET6 && address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return true;
    for (const auto& subnet : subnets) {
        if (subnet.family != family) continue;
        int bits = subnet.prefix;
        bool same = true;
        for (int i = 0; bits > 0 && same; ++i, bits -= 8) {
            const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
            same = (address[i] & mask) == (subnet.address[static_cast<std::size_t>(i)] & mask);
        }
        if (same) return true;
    }
    return false;
}

std::unique_ptr<Browse> watchedBrowse(const BrowseFn& avahiBrowse, Backend::ResultsFn onResults,
                                      Backend::ErrorFn onFail, const WatchOptions& options) {
    auto watcher = std::make_shared<Watcher>(options, onResults);
    if (!watcher->open()) return avahiBrowse(std::move(onResults), std::move(onFail));
    std::weak_ptr<Watcher> weak = watcher;
    auto avahi = avahiBrowse(
        [weak](const std::vector<ServiceRef>& all) {
            if (auto alive = weak.lock()) alive->avahiResults(all);
        },
        std::move(onFail));
    watcher->start();
    return std::make_unique<WatchedBrowse>(std::move(watcher), std::move(avahi));
}

}  // namespace lobbit::dnssd::detail
