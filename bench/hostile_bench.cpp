// Hostile load on a real `lobbit receive`: strangers that hold thousands of idle connections
// open, slow-loris connections that trickle bytes, one very long text, many long hellos at
// once, receptions that trickle after their hello, a flood of connections against a real send
// of many files over a slowed link, files hellos that are kept, long links and many links.
// Real `lobbit send` processes run during every attack; the receiver's peak (VmHWM) and
// settled (VmRSS) memory are read from /proc. Also the sender's memory per listed file.
//
//   hostile_bench [--quick] [--lobbit PATH]
//
// --quick: small figures (what CTest runs), printed but never judged. Exit: 0 fine (full mode:
// every target met), 1 something broke, 2 usage, 3 full mode: a figure missed its target.
#include "connection/big_endian.hpp"
#include "connection/conn.hpp"
#include "connection/key_ex.hpp"
#include "runtime.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "transfer/sender.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

// Handed to posix_spawn as it is, so the processes started here run with the bench's own
// environment.
extern char** environ;

using namespace lobbit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// One size for every row of the bench. The values are filled in by position, and neighbouring
// fields are mostly plain ints, so a new field must go to the same place in kFull and kQuick or
// the figures shift without a compile error. Byte counts are decimal: 60000000 prints as 60 MB.
struct Scale {
    int idle, slow, hellos, sendsPerAttack, files;
    std::size_t textBytes, helloBytes;
    int trickling, floodPerSecond, keptHellos;
    std::size_t keptListBytes;
    int longLinks;
    std::size_t linkBytes;
    int manyLinks;
};
constexpr Scale kFull{5000, 64, 64, 5, 100000, 60000000, 63000000, 64, 1000, 64, 58000000, 64, 60000000, 300};
constexpr Scale kQuick{300, 8, 8, 1, 1000, 6000000, 6000000, 70, 300, 8, 3000000, 8, 3000000, 40};
// The slowed link of the flood row, in bytes per second (100 Mbit/s).
constexpr double kSlowLink = 100e6 / 8;

std::string lobbitPath;
// Figures over their limit plus rows in which a real send failed. main turns a non-zero count into
// exit code 3, in full mode only.
int missed = 0;

// Prints one figure beside its limit. A value equal to the limit still passes; an unjudged figure
// is printed the same way but never counted or marked.
void target(const char* what, double value, double limit, const char* unit, bool judged) {
    const bool ok = value <= limit;
    std::printf("  %-44s %10.2f %-6s (target ≤ %g)%s\n", what, value, unit, limit,
                judged && !ok ? "  MISSED" : "");
    if (judged && !ok) ++missed;
}

// ---- processes

pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
    // The child's stdout goes to a freshly emptied `out` and stderr is then duplicated onto it, so
    // both share one file offset. The dup2 must come after the open, or stderr would follow the
    // bench's own stdout.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The pointers lead into the strings of `args`, which therefore have to stay unchanged until
    // posix_spawn returns. The list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is taken as a path, with no search through PATH. A failed start is reported as pid
    // -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child ends and reaps it. Death by a signal becomes 128, so a crashed send is
// never taken for a successful one.
int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Reads one line of /proc/PID/status, where the kernel gives kB: "VmHWM:   2048 kB" loses its key,
// stod skips the blanks and stops before the unit, and 2048 / 1024 gives 2 MiB. The result is 0
// when the process is gone or has no such line, as after its exit.
double statusMiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
}

// A real receiver process that lives as long as this object. Each row starts its own, because the
// peak is a high-water mark that never falls and would carry over from one row to the next.
struct Receiver {
    pid_t pid = -1;
    std::uint16_t port = 0;
    fs::path log;

    Receiver(const test::TempDir& tmp, const std::string& name) : log(tmp / (name + ".log")) {
        // Port 0 lets the system choose a free port, which the loop below then learns from the
        // log. The log is emptied on every start, so the second attack row, which uses the same
        // name again, does not pick up the previous port.
        pid = spawn({lobbitPath, "receive", "--port", "0", "--no-advertise", "--dir", (tmp / name).string()},
                    log);
        // Looks every 10 ms, at most 500 times, so a receiver gets about 5 s to announce its port.
        // The prefix is ten bytes long in UTF-8: four Cyrillic letters of two bytes each, a colon
        // and a space. That is why the number starts at 10.
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::this_thread::sleep_for(10ms);
            std::ifstream in(log);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("Порт: ", 0) == 0)
                    port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
        }
        if (port == 0) throw std::runtime_error("the receiver did not start");
    }
    ~Receiver() {
        ::kill(pid, SIGTERM);
        // Waiting reaps the process, and its memory and port are released before the next row
        // starts its own receiver.
        waitExit(pid);
    }
    double peak() const { return statusMiB(pid, "VmHWM:"); }
    double resident() const { return statusMiB(pid, "VmRSS:"); }
    // Reads the whole log again on each call, as the receiver keeps adding to it. The text is
    // compared as raw UTF-8 bytes.
    bool logHas(const std::string& text) const {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    }
};

// Sends `what` to `port` with a real `lobbit send`; true when it succeeded.
bool realSendTo(std::uint16_t port, const fs::path& what, const fs::path& log) {
    pid_t pid = spawn({lobbitPath, "send", "--to", "127.0.0.1:" + std::to_string(port), what.string()}, log);
    // Success means that the process started and left with exit code 0; a usage error, a failed
    // transfer and a crash all count alike as failure.
    return pid > 0 && waitExit(pid) == 0;
}

// Real sends, one after another, for as long as an attack runs; returns "ok/tried".
std::pair<int, int> realSends(const Receiver& r, const test::TempDir& tmp, int count, double& slowest) {
    int ok = 0;
    slowest = 0;
    for (int i = 0; i < count; ++i) {
        // The clock covers the start of the process as well as the transfer, and failed sends
        // count towards `slowest` too.
        auto start = Clock::now();
        if (realSendTo(r.port, tmp / "small.bin", tmp / "send.log")) ++ok;
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return {ok, count};
}

// ---- raw attackers

// A connection to loopback `port`, started; `blocking` waits for it to be made.
int dial(std::uint16_t port, bool blocking = false) {
    // A non-blocking connect returns before the handshake is done and its result is not looked at
    // here: a refused connection shows up later as an event in the caller's poll loop. The
    // blocking form suits a caller that writes to the socket straight away.
    int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return fd;
}

// Holds `n` connections open, re-opening every one the receiver closes; the slow ones send one
// byte of a key line every `trickle`.
class Attack {
  public:
    Attack(std::uint16_t port, int n, std::chrono::milliseconds trickle)
        : thread_([=, this] { run(port, n, trickle); }) {}
    // The thread closes its sockets itself after it sees the flag, so once the join returns the
    // attack is over. Read reopened() before that.
    ~Attack() {
        stop_ = true;
        thread_.join();
    }
    long reopened() const { return reopened_; }

  private:
    void run(std::uint16_t port, int n, std::chrono::milliseconds trickle) {
        std::vector<pollfd> fds;
        // The first `n` connections are not counted as re-opened; only replacements are.
        for (int i = 0; i < n; ++i) fds.push_back({dial(port), POLLIN, 0});
        auto nextByte = Clock::now() + trickle;
        char sink[4096];
        while (!stop_) {
            ::poll(fds.data(), fds.size(), 20);
            for (auto& p : fds) {
                // Hang-ups and errors are reported by poll even though only POLLIN was asked for,
                // so a connection closed or refused by the receiver is noticed here as well.
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
                // Data from the receiver is read and thrown away, and EAGAIN means there was
                // nothing to read after all. What remains is an end of stream or an error, and the
                // slot gets a new connection, which keeps the number of open ones at `n`.
                if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
                ::close(p.fd);
                p.fd = dial(port);
                ++reopened_;
            }
            // A zero `trickle` marks the idle attack, which never sends a byte. In the slow one
            // the single byte has no newline after it, so the receiver's line never ends.
            // MSG_DONTWAIT keeps one full socket from holding up all the others.
            if (trickle.count() > 0 && Clock::now() >= nextByte) {
                for (auto& p : fds) (void)::send(p.fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                nextByte = Clock::now() + trickle;
            }
        }
        for (auto& p : fds) ::close(p.fd);
    }

    // The flags stand before the thread on purpose: members are initialised in this order, and the
    // thread starts to use both of them as soon as it is constructed.
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// A long line sent through the project's own connection, in records of 1 MiB so that the
// attacker itself stays small.
asio::awaitable<void> sendLongText(std::shared_ptr<Conn> conn, std::size_t bytes) {
    // The order is fixed: the connection must be up before the key exchange, and the exchange must
    // be over before the hello goes out.
    conn->start();
    co_await conn->waitReady();
    co_await KeyEx::asClient(*conn);
    std::string head = R"({"t":"hello","kind":"text","name":"bench","text":")";
    std::vector<std::uint8_t> piece(1 << 20, 'x');
    co_await conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
    // Whole pieces only, so the text is rounded up: 63000000 bytes become 61 pieces, 63963136
    // bytes. Each piece is awaited before the next is handed over, and the same buffer serves for
    // all.
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) co_await conn->sendBlocking(piece);
    const std::string tail = "\"}\n";
    co_await conn->sendBlocking({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()});
    // Waits for the receiver's answer. If the receiver drops the connection instead, the exception
    // reaches the caller, which counts a refusal.
    co_await conn->recvLine();
}

// Waits until the receiver's resident memory falls under `limit` MiB; returns the seconds taken
// (or the limit of 10 s) and the last figure.
std::pair<double, double> settle(const Receiver& r, double limit) {
    auto start = Clock::now();
    double rss = r.resident();
    // Giving up after 10 s needs no separate error: that time is over the 5 s target of the
    // caller, and the figure is judged as missed.
    while (rss >= limit && Clock::now() - start < 10s) {
        std::this_thread::sleep_for(50ms);
        rss = r.resident();
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), rss};
}

// ---- strangers past the key exchange

asio::awaitable<void> sendInPieces(Conn& conn, std::string_view bytes) {
    // substr shortens the last piece to what is left, and an empty line sends nothing. The view is
    // not copied here, so the caller's string must live until the coroutine is done.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::string_view piece = bytes.substr(at, kPiece);
        co_await conn.sendBlocking({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    }
}

// Connects, exchanges keys and sends `line`; the receiver's answer ("ack", "busy").
asio::awaitable<std::string> hello(std::shared_ptr<Conn> conn, std::string_view line) {
    // Run this on the connection's own strand, as the callers do through co_spawn. The shared
    // pointer taken by value keeps the connection alive across every wait, while `line` is only a
    // view and must be kept by the caller.
    conn->start();
    co_await conn->waitReady();
    co_await KeyEx::asClient(*conn);
    co_await sendInPieces(*conn, line);
    co_return (co_await conn->recvLine()).value("t", "");
}

// Builds a files hello whose paths are all different, since each ends in its own index. A path has
// pathBytes - 1 characters: for 20 it is eight letters, a slash and ten digits. With the JSON
// around it and the comma, an item takes pathBytes + 17 bytes. Every item declares a size of 1000
// bytes, which Tricklers relies on.
std::string filesHello(const std::string& name, std::size_t items, std::size_t pathBytes) {
    std::string line = R"({"t":"hello","name":")" + name + R"(","items":[)";
    const std::string dir(pathBytes > 12 ? pathBytes - 12 : 1, 'd');
    for (std::size_t i = 0; i < items; ++i) {
        char leaf[24];
        std::snprintf(leaf, sizeof leaf, "%010zu", i);
        line += (i ? "," : "") + std::string(R"({"p":")") + dir + "/" + leaf + R"(","s":1000})";
    }
    return line + "]}\n";
}

// Strangers that each keep a reception: a valid hello of one small file, then one byte of it
// every `every`; a stranger whose reception is ended connects again a second later.
class Tricklers {
  public:
    Tricklers(std::uint16_t port, int n, std::chrono::milliseconds every) : rt_(4) {
        for (int i = 0; i < n; ++i) {
            running_.push_back(asio::co_spawn(rt_.nextExecutor(), run(port, every), asio::use_future));
        }
    }
    ~Tricklers() {
        // Every coroutine uses the flags and the runtime of this object, so all of them must have
        // ended before the members go. wait() is used rather than get(), so a stored exception is
        // not thrown out of the destructor.
        stop_ = true;
        for (auto& f : running_) f.wait();
    }
    int holding() const { return holding_; }
    long reopened() const { return reopened_; }

  private:
    asio::awaitable<void> run(std::uint16_t port, std::chrono::milliseconds every) {
        const std::string line = filesHello("trickle", 1, 20);
        const std::uint8_t byte = 'x';
        // This loop runs on an executor of its own, and what it does with a connection is spawned
        // onto that connection's strand. The pause therefore does not depend on a connection that
        // may already be dead.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (bool first = true; !stop_; first = false) {
            if (!first) ++reopened_;
            auto conn = Conn::make(TcpConnection::toHost(rt_.nextExecutor(), "127.0.0.1", port), "");
            bool held = false;
            try {
                // A "busy" answer and an exception lead to the same place: the slot is not held,
                // and the stranger tries again after the pause.
                if (co_await asio::co_spawn(conn->c->strand(), hello(conn, line), asio::use_awaitable) ==
                    "ack") {
                    // Remembers that holding_ was raised, so that it is lowered exactly once
                    // whether the trickle ends by the stop flag or by an exception.
                    held = true;
                    ++holding_;
                    co_await asio::co_spawn(
                        conn->c->strand(),
                        [&]() -> asio::awaitable<void> {
                            // The file's length, sent before its data, and it has to agree with
                            // the size given in the hello. At one byte a second, 1000 bytes would
                            // take over a quarter of an hour, so the file is never finished while
                            // the row runs.
                            const auto field = bigEndian::bytes(std::uint64_t(1000));
                            co_await conn->sendBlocking(field);
                            asio::steady_timer t(conn->c->strand());
                            while (!stop_) {
                                co_await conn->sendBlocking({&byte, 1});
                                // The wait is cut into steps of 50 ms, twenty for a period of one
                                // second, so that the destructor does not have to sit through a
                                // whole period.
                                for (auto waited = 0ms; waited < every && !stop_; waited += 50ms) {
                                    t.expires_after(50ms);
                                    co_await t.async_wait(asio::use_awaitable);
                                }
                            }
                        },
                        asio::use_awaitable);
                }
            } catch (const std::exception&) {
            }
            if (held) --holding_;
            conn->c->cancel();
            pause.expires_after(1s);
            // as_tuple hands back a timer error as a value. This wait is outside the try block,
            // where an exception would end the stranger for good.
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    // Declared first and therefore destroyed last, after the futures and flags that its coroutines
    // use.
    Runtime rt_;
    std::atomic<bool> stop_{false};
    std::atomic<int> holding_{0};
    std::atomic<long> reopened_{0};
    std::vector<std::future<void>> running_;
};

// Opens `perSecond` empty connections a second and holds each until the receiver closes it.
class Flood {
  public:
    Flood(std::uint16_t port, int perSecond) : thread_([=, this] { run(port, perSecond); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    long opened() const { return opened_; }

  private:
    void run(std::uint16_t port, int perSecond) {
        std::vector<pollfd> fds;
        const auto start = Clock::now();
        char sink[256];
        while (!stop_) {
            // The number due is worked out from the time since the start, not per turn of the
            // loop, so a slow turn is made up for in the next one: at 1000 a second, 250 must have
            // been opened after 0.25 s.
            const auto due = long(std::chrono::duration<double>(Clock::now() - start).count() * perSecond);
            for (; opened_ < due; ++opened_) fds.push_back({dial(port), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 1);
            for (auto& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
                ::close(p.fd);
                // Closed entries are only marked here and removed after the loop, because erasing
                // would disturb the iteration. Unlike Attack, nothing is dialled in their place:
                // new connections come from the rate alone.
                p.fd = -1;
            }
            std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
        }
        for (auto& p : fds) ::close(p.fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// A TCP relay on loopback whose direction towards the receiver carries at most `rate` bytes
// per second: the slow link of a real sender.
class SlowLink {
  public:
    SlowLink(std::uint16_t to, double rate) : to_(to), rate_(rate) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        // Binding to port 0 lets the system pick a free port, and getsockname tells which one it
        // was. This has to precede the start of the thread, which polls the listening socket at
        // once.
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("slow link: cannot listen");
        port = ntohs(at.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLink() {
        stop_ = true;
        // The listening socket may be closed only after the join, since the thread uses it until
        // then.
        thread_.join();
        ::close(listen_);
    }
    std::uint16_t port = 0;

  private:
    // `in` is the connection accepted from the sender, `out` the one made to the receiver on its
    // behalf.
    struct Pair {
        int in, out;
    };
    void run() {
        std::vector<Pair> pairs;
        std::vector<char> buf(64 << 10);
        // Bytes that may still pass towards the receiver now. All pairs share it, so the rate
        // holds for the link as a whole and not for each connection.
        double budget = 0;
        auto last = Clock::now();
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto& p : pairs) {
                // With the budget used up, the sender's data is left in the kernel. Poll then
                // sleeps instead of returning at once for data that may not be read, and TCP's own
                // flow control slows the sender down.
                fds.push_back({p.in, short(budget >= 1 ? POLLIN : 0), 0});
                fds.push_back({p.out, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 1);
            const auto now = Clock::now();
            // The budget grows with the time passed but is capped at a hundredth of a second's
            // worth: 12500000 / 100 = 125000 bytes. Without the cap an idle link would save up and
            // then let a burst through at full speed.
            budget =
                std::min(budget + rate_ * std::chrono::duration<double>(now - last).count(), rate_ / 100);
            last = now;
            if (fds[0].revents & POLLIN)
                pairs.push_back({::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC), dial(to_, true)});
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                auto& p = pairs[i];
                bool gone = false;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n =
                        ::recv(p.in, buf.data(), std::min(buf.size(), std::size_t(std::max(1.0, budget))),
                               MSG_DONTWAIT);
                    if (n > 0) {
                        budget -= double(n);
                        // Both sockets are blocking for sends, so a short count means an error,
                        // not a full buffer. Only the reads are made non-blocking, by their flag.
                        gone = ::send(p.out, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n;
                    } else if (n == 0 || errno != EAGAIN) {
                        gone = true;
                    }
                }
                // The way back to the sender is relayed without a limit and costs no budget.
                if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(p.out, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0)
                        gone = gone || ::send(p.in, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n;
                    else if (n == 0 || errno != EAGAIN)
                        gone = true;
                }
                // An end or error on either side closes both, and the -1 marks the pair for
                // removal after the loop.
                if (gone) {
                    ::close(p.in);
                    ::close(p.out);
                    p.in = p.out = -1;
                }
            }
            std::erase_if(pairs, [](const Pair& p) { return p.in < 0; });
        }
        for (auto& p : pairs) ::close(p.in), ::close(p.out);
    }

    std::uint16_t to_;
    double rate_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A file that cannot be read counts as 0 bytes, with no exception.
std::size_t fileBytes(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : std::size_t(n);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    // By default the program is looked for one directory above the bench:
    // build/bench/hostile_bench gives build/lobbit. The path is worked out as text only, without
    // touching the disk.
    lobbitPath = (fs::path(argv[0]).parent_path() / "../lobbit").lexically_normal().string();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--lobbit") == 0 && i + 1 < argc)
            lobbitPath = argv[++i];
        else
            return std::fprintf(stderr, "usage: hostile_bench [--quick] [--lobbit PATH]\n"), 2;
    }
    const Scale s = quick ? kQuick : kFull;
    const bool judged = !quick;
    ::signal(SIGPIPE, SIG_IGN);
    // Declared outside the rows, so that the directory outlives every receiver that writes its log
    // and files there.
    test::TempDir tmp;
    test::writeFile(tmp / "small.bin", test::patterned(100000));
    bool broken = false;
    try {
        std::printf("hostile_bench (%s)\n", quick ? "quick: figures not judged" : "full");

        for (auto [name, n, trickle] : {std::tuple{"idle connections", s.idle, 0ms},
                                        std::tuple{"slow-loris connections", s.slow, 1000ms}}) {
            Receiver r(tmp, "recv-attack");
            double slowest = 0;
            std::pair<int, int> sends;
            long reopened = 0;
            {
                // The inner scope ends the attack before the peak is printed, and the count of
                // re-opened connections has to be taken while the object still exists.
                Attack attack(r.port, n, trickle);
                std::this_thread::sleep_for(quick ? 300ms : 2000ms);  // the attack is in place
                sends = realSends(r, tmp, s.sendsPerAttack, slowest);
                reopened = attack.reopened();
            }
            std::printf("%d %s (%ld re-opened): real sends %d/%d, slowest %.2f s, receiver peak %.1f MiB\n",
                        n, name, reopened, sends.first, sends.second, slowest, r.peak());
            if (sends.first != sends.second) ++missed;
        }

        {
            Receiver r(tmp, "recv-text");
            Runtime rt(3);
            auto conn = Conn::make(TcpConnection::toHost(rt.nextExecutor(), "127.0.0.1", r.port), "");
            std::string text(s.textBytes, 'a');
            // Taken after the big string is built, so that filling it does not count as delivery
            // time. Connecting, sending and the receiver's own work all do.
            auto start = Clock::now();
            asio::co_spawn(conn->c->strand(),
                           runSend(conn, "bench0", "bench", {}, "", std::move(text), false, nullptr),
                           asio::use_future)
                .get();
            // The send being over does not mean that the receiver has shown the text yet, so its
            // log is watched too. Should the status never appear, the 30 s spent here are far over
            // the 0.5 s target.
            while (!r.logHas("Текст от bench") && Clock::now() - start < 30s)
                std::this_thread::sleep_for(1ms);
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("one text of %.0f MB:\n", s.textBytes / 1e6);
            target("time to the receiver's status, s", took, 0.5, "s", judged);
            target("receiver peak, MiB", r.peak(), 200, "MiB", judged);
        }

        {
            Receiver r(tmp, "recv-hellos");
            Runtime rt(5);
            std::vector<std::future<void>> running;
            std::atomic<int> refused{0};
            auto start = Clock::now();
            for (int i = 0; i < s.hellos; ++i) {
                auto conn = Conn::make(TcpConnection::toHost(rt.nextExecutor(), "127.0.0.1", r.port), "");
                // The lambda captures nothing and gets its data as parameters, since those are
                // kept in the coroutine while captures would die with the temporary lambda.
                // `refused` still goes by reference, so every future must be collected before this
                // block ends.
                running.push_back(asio::co_spawn(
                    conn->c->strand(),
                    [](std::shared_ptr<Conn> c, std::size_t bytes,
                       std::atomic<int>& no) -> asio::awaitable<void> {
                        try {
                            co_await sendLongText(c, bytes);
                        } catch (const std::exception&) {
                            ++no;
                        }
                    }(conn, s.helloBytes, refused),
                    asio::use_future));
            }
            double slowest = 0;
            // Runs while the long hellos are still on their way, which is the point of the row;
            // their futures are collected only afterwards.
            auto sends = realSends(r, tmp, s.sendsPerAttack, slowest);
            for (auto& f : running) f.get();
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%d hellos of %.0f MB at once (%d refused by the budget, %.1f s): real sends %d/%d\n",
                        s.hellos, s.helloBytes / 1e6, refused.load(), took, sends.first, sends.second);
            if (sends.first != sends.second) ++missed;
            target("receiver peak, MiB", r.peak(), 1024, "MiB", judged);
            auto [after, rss] = settle(r, 64);
            target("receiver resident after they end, MiB", rss, 64, "MiB", judged);
            target("seconds until it is back under 64 MiB", after, 5, "s", judged);
        }

        {
            // The sender's memory per listed file: a list of many files against one of a single file.
            Receiver r(tmp, "recv-files");
            // Empty files, a thousand to a directory: number 2500 is many/d2/f2500. The flood row
            // further down sends the same tree, so this row has to come first.
            for (int i = 0; i < s.files; ++i)
                test::writeFile(tmp / ("many/d" + std::to_string(i / 1000) + "/f" + std::to_string(i)), "");
            auto peakOf = [&](const fs::path& what) {
                pid_t pid =
                    spawn({lobbitPath, "send", "--to", "127.0.0.1:" + std::to_string(r.port), what.string()},
                          tmp / "send.log");
                double peak = 0;
                for (;;) {
                    // Sampled every 5 ms while the sender runs, because its memory figures vanish
                    // at its exit. The kernel's figure is itself a maximum, so only growth after
                    // the last sample can be missed.
                    peak = std::max(peak, statusMiB(pid, "VmHWM:"));
                    int status = 0;
                    if (::waitpid(pid, &status, WNOHANG) == pid) break;
                    std::this_thread::sleep_for(5ms);
                }
                return peak;
            };
            const double one = peakOf(tmp / "small.bin"), many = peakOf(tmp / "many");
            // Subtracting the single-file peak takes out what any send costs. With 50 MiB against
            // 10 MiB and 100000 files, 40 MiB are left, or about 419 bytes a file.
            const double perFile = (many - one) * kMiB / s.files;
            std::printf("sender listing %d files: peak %.1f MiB (one file: %.1f MiB)\n", s.files, many, one);
            target("sender bytes per listed file", perFile, 512, "B", judged);
        }

        {
            // Receptions that trickle a byte a second after their hello hold every slot.
            Receiver r(tmp, "recv-trickle");
            Tricklers tricklers(r.port, s.trickling, 1000ms);
            // Goes on as soon as enough receptions are held, or after about 6 s in any case. Quick
            // mode starts 70 strangers but waits for only 64 to hold.
            for (int i = 0; i < 300 && tricklers.holding() < std::min(s.trickling, 64); ++i)
                std::this_thread::sleep_for(20ms);
            const int held = tricklers.holding();
            std::this_thread::sleep_for(1500ms);  // every one of them falls behind the rate
            double slowest = 0;
            auto sends = realSends(r, tmp, s.sendsPerAttack, slowest);
            std::printf(
                "%d trickling receptions (%d held slots, %ld re-opened): real sends %d/%d, slowest %.2f s, "
                "receiver peak %.1f MiB\n",
                s.trickling, held, tricklers.reopened(), sends.first, sends.second, slowest, r.peak());
            if (sends.first != sends.second) ++missed;
        }

        {
            // A flood of empty connections while a real sender's long hello and many files cross a
            // slowed link.
            Receiver r(tmp, "recv-flood");
            // Only the real sender passes through the slow link; the flood dials the receiver
            // directly and is not slowed by it.
            SlowLink link(r.port, kSlowLink);
            int ok = 0;
            const int tries = quick ? 1 : 3;
            double slowest = 0;
            long opened = 0;
            {
                Flood flood(r.port, s.floodPerSecond);
                std::this_thread::sleep_for(quick ? 300ms : 1000ms);
                for (int i = 0; i < tries; ++i) {
                    const auto start = Clock::now();
                    if (realSendTo(link.port, tmp / "many", tmp / "send-flood.log")) ++ok;
                    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
                }
                opened = flood.opened();
            }
            std::printf(
                "%d empty connections/s (%ld opened) against a %d-file send over %.0f Mbit/s: real sends "
                "%d/%d, slowest %.2f s, receiver peak %.1f MiB\n",
                s.floodPerSecond, opened, s.files, kSlowLink * 8 / 1e6, ok, tries, slowest, r.peak());
            if (ok != tries) ++missed;
        }

        {
            // Files hellos with long lists whose receptions then wait: what they keep is bounded.
            Receiver r(tmp, "recv-kept");
            Runtime rt(5);
            // Under the receiver's bound of objects per line: longer paths rather than more items.
            const std::size_t items = std::min<std::size_t>(350000, s.keptListBytes / 48);
            // The list stays under keptListBytes. In full mode 58000000 / 350000 is 165, less 26
            // gives paths of 139, and items of 156 bytes add up to about 54.6 MB.
            const std::string line = filesHello("kept", items, s.keptListBytes / items - 26);
            std::atomic<int> acked{0}, refused{0};
            std::vector<std::shared_ptr<Conn>> conns;
            std::vector<std::future<void>> running;
            for (int i = 0; i < s.keptHellos; ++i) {
                auto conn = Conn::make(TcpConnection::toHost(rt.nextExecutor(), "127.0.0.1", r.port), "");
                // Keeping the pointers holds the connections open after their coroutines have
                // ended. Otherwise the receptions could be gone before the real sends are tried.
                conns.push_back(conn);
                running.push_back(asio::co_spawn(
                    conn->c->strand(),
                    [](std::shared_ptr<Conn> c, const std::string& l, std::atomic<int>& yes,
                       std::atomic<int>& no) -> asio::awaitable<void> {
                        try {
                            ++(co_await hello(c, l) == "ack" ? yes : no);
                        } catch (const std::exception&) {
                            ++no;
                        }
                    }(conn, line, acked, refused),
                    asio::use_future));
            }
            // Collected before the real sends, unlike in the row of long hellos: here the sends
            // must meet receptions that are already waiting, not hellos still arriving.
            for (auto& f : running) f.get();
            double slowest = 0;
            auto sends = realSends(r, tmp, s.sendsPerAttack, slowest);
            std::printf(
                "%d files hellos of %.0f MB kept (%d acknowledged, %d refused): real sends %d/%d, "
                "slowest %.2f s\n",
                s.keptHellos, line.size() / 1e6, acked.load(), refused.load(), sends.first, sends.second,
                slowest);
            if (sends.first != sends.second) ++missed;
            target("receiver peak, MiB", r.peak(), 1024, "MiB", judged);
            for (auto& c : conns) c->c->cancel();
        }

        // The fixed part of the address is 20 characters, so the second row sends links of 60
        // bytes and the first ones of 60 MB in full mode.
        for (auto [name, count, bytes] : {std::tuple{"long links", s.longLinks, s.linkBytes},
                                          std::tuple{"links at once", s.manyLinks, std::size_t(40)}}) {
            // Links cheap to send: the receiver's memory and what it prints stay bounded.
            Receiver r(tmp, "recv-links");
            Runtime rt(5);
            const std::string url = "https://example.org/" + std::string(bytes, 'l');
            const std::string line = R"({"t":"hello","kind":"link","name":"links","url":")" + url + "\"}\n";
            std::vector<std::future<void>> running;
            std::atomic<int> delivered{0};
            const auto start = Clock::now();
            for (int i = 0; i < count; ++i) {
                auto conn = Conn::make(TcpConnection::toHost(rt.nextExecutor(), "127.0.0.1", r.port), "");
                running.push_back(asio::co_spawn(
                    conn->c->strand(),
                    [](std::shared_ptr<Conn> c, const std::string& l,
                       std::atomic<int>& got) -> asio::awaitable<void> {
                        try {
                            if (co_await hello(c, l) == "ack") ++got;
                        } catch (const std::exception&) {
                        }
                        // Each connection is ended as soon as its answer is in, or after a
                        // failure, so links do not pile up as open connections.
                        c->c->cancel();
                    }(conn, line, delivered),
                    asio::use_future));
            }
            double slowest = 0;
            auto sends = realSends(r, tmp, s.sendsPerAttack, slowest);
            for (auto& f : running) f.get();
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            // Gives the receiver a moment to write its last lines before the size of its log is
            // taken.
            std::this_thread::sleep_for(200ms);
            std::printf(
                "%d %s of %zu bytes (%d delivered in %.1f s): real sends %d/%d, receiver peak %.1f MiB, "
                "its output %.1f KiB\n",
                count, name, url.size(), delivered.load(), took, sends.first, sends.second, r.peak(),
                fileBytes(r.log) / 1024.0);
            if (sends.first != sends.second) ++missed;
            // The whole log is divided by the number of links, its lines about the start and the
            // real sends included. 64 long links may add up to 64 KiB, so a single address of 60
            // MB printed in full would miss the target.
            target("receiver output per link, KiB", fileBytes(r.log) / 1024.0 / count, 1, "KiB", judged);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostile_bench: %s\n", e.what());
        // An exception skips all the rows that follow, and the exit code is 1 whatever was counted
        // before.
        broken = true;
    }
    if (broken) return 1;
    // Quick mode ignores `missed`, so a failed real send shows only in the printed figures there.
    if (quick) return 0;
    return missed ? 3 : 0;
}
