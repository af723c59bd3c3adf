// Sending through the application state against the command line, over loopback to real
// `lobbit receive` processes, and how late the Qt main thread's event loop runs while eight
// transfers go at full speed through one state. Prints the figures and their targets; only a
// failed transfer or a broken setup makes it exit non-zero.
//
//   state_bench [--quick] [--lobbit PATH] [--work FOLDER] [--size-mib N] [--rounds N]
#include "state/app_state_config.hpp"
#include "support/loopback_dnssd.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace lobbit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr int kPairs = 4;  // receptions and sends at once in the stall case
// The bench's own buffers stay below malloc's mmap threshold: freeing a larger one would raise
// it for the whole process and change where the sending code's buffers land.
constexpr std::int64_t kBuffer = 64 * 1024;

// Thrown, so that the work folder and the processes go on the way out.
[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(why);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double mbps(std::int64_t bytes, double secs) {
    return secs > 0 ? bytes / 1e6 / secs : 0;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::int64_t memAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::int64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return std::numeric_limits<std::int64_t>::max();
}

double cpuOf(const rusage& u) {
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

double ownCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuOf(u);
}

struct Spawn {
    char** argv;
    const char* log;
    pid_t parent;
};

// The child's side until exec; only system calls.
int childMain(void* arg) {
    const auto* s = static_cast<const Spawn*>(arg);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != s->parent) ::_exit(127);
    const int out = ::open(s->log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(s->argv[0], s->argv);
    ::_exit(127);
}

// A program of ours, started and reaped on a thread of its own so that neither the fork nor
// the wait ever runs on the Qt main thread; it dies with the benchmark if that is killed.
class Child {
  public:
    Child(std::vector<std::string> argv, fs::path log) : log_(std::move(log)) {
        pid_ = pidReady_.get_future().share();
        waiter_ = std::thread([this, argv = std::move(argv)] { run(argv); });
    }
    ~Child() {
        terminate();
        waiter_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool exited() const { return exited_; }
    // Exit code, or 128 + signal.
    int code() const { return code_; }
    Clock::duration elapsed() const { return ended_ - started_; }
    // User and system time the program used.
    double cpuSeconds() const { return cpu_; }
    const fs::path& log() const { return log_; }
    std::string output() const {
        std::ifstream in(log_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void terminate() {
        const pid_t pid = pid_.get();
        if (pid > 0 && !exited_) ::kill(pid, SIGTERM);
    }

  private:
    void run(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string logPath = log_.string();
        Spawn spawn{args.data(), logPath.c_str(), ::getpid()};
        // Sharing the memory until exec, as posix_spawn does: a fork would copy the page tables
        // and hold up every thread of this process, the main thread among them.
        std::vector<char> stack(64 * 1024);
        started_ = Clock::now();
        const pid_t pid =
            ::clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &spawn);
        pidReady_.set_value(pid);
        if (pid < 0) {
            code_ = 127;
            ended_ = Clock::now();
            exited_ = true;
            return;
        }
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        cpu_ = cpuOf(usage);
        ended_ = Clock::now();
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        exited_ = true;
    }

    fs::path log_;
    std::thread waiter_;
    std::promise<pid_t> pidReady_;
    std::shared_future<pid_t> pid_;
    std::atomic<bool> exited_{false};
    int code_ = -1;
    double cpu_ = 0;
    Clock::time_point started_{}, ended_{};
};

// Runs the main thread's event loop until `done` holds; never sleeps outside the loop.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || Clock::now() > deadline) loop.quit();
    });
    check.start(5);
    if (!done()) loop.exec();
    return done();
}

// A 10 ms timer that records how late each of its ticks came, and how much of the gap before
// the latest one the main thread spent on the CPU: a late tick with little CPU in its gap was
// the scheduler's doing (a loaded machine), one with much was work on the main thread.
class LatenessProbe {
  public:
    LatenessProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        maxLate_ = maxLateCpu_ = maxCpu_ = 0;
        ticks_ = over5_ = 0;
        lates_.clear();
        started_ = last_ = Clock::now();
        lastCpu_ = threadCpuMs();
        timer_.start(kInterval);
    }
    void stop() { timer_.stop(); }
    double maxLateMs() const { return maxLate_; }
    double maxLateAt() const { return maxLateAt_; }
    double maxLateCpuMs() const { return maxLateCpu_; }
    double maxCpuMs() const { return maxCpu_; }
    double maxCpuAt() const { return maxCpuAt_; }
    double percentileMs(double p) const {
        if (lates_.empty()) return 0;
        auto v = lates_;
        const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }
    int ticks() const { return ticks_; }
    int over5() const { return over5_; }

  private:
    static constexpr std::chrono::milliseconds kInterval{10};
    static double threadCpuMs() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    void tick() {
        const auto now = Clock::now();
        const double cpu = threadCpuMs();
        const double late = std::chrono::duration<double, std::milli>(now - last_ - kInterval).count();
        const double used = cpu - lastCpu_;
        last_ = now;
        lastCpu_ = cpu;
        ++ticks_;
        if (late > maxLate_) {
            maxLate_ = late;
            maxLateAt_ = seconds(now - started_);
            maxLateCpu_ = used;
        }
        if (used > maxCpu_) {
            maxCpu_ = used;
            maxCpuAt_ = seconds(now - started_);
        }
        lates_.push_back(late);
        if (late > 5) ++over5_;
    }
    QTimer timer_;
    Clock::time_point started_, last_;
    double lastCpu_ = 0;
    double maxLate_ = 0, maxLateAt_ = 0, maxLateCpu_ = 0, maxCpu_ = 0, maxCpuAt_ = 0;
    std::vector<double> lates_;
    int ticks_ = 0;
    int over5_ = 0;
};

// What the rows of the state did, as a view sees them through transfersChanged.
struct Track {
    bool incoming = false;
    std::int64_t sent = 0;
    Clock::time_point firstSeen{};
    std::optional<Clock::time_point> ended;
    bool done = false;
    std::string outcome;
    std::vector<Clock::time_point> updates;  // each change of `sent`
};

class Watcher {
  public:
    explicit Watcher(AppState& state) : state_(state) {
        QObject::connect(&state, &AppState::transfersChanged, [this] { seen(); });
    }
    std::map<std::string, Track>& tracks() { return tracks_; }
    // Rows first seen at or after `since`, in one direction.
    std::vector<const Track*> since(Clock::time_point at, bool incoming) const {
        std::vector<const Track*> out;
        for (const auto& [id, t] : tracks_)
            if (t.firstSeen >= at && t.incoming == incoming) out.push_back(&t);
        return out;
    }

  private:
    void seen() {
        const auto now = Clock::now();
        for (const auto& row : state_.transfers()) {
            auto [it, fresh] = tracks_.try_emplace(row.id);
            Track& t = it->second;
            if (fresh) {
                t.incoming = row.incoming;
                t.firstSeen = now;
                t.sent = row.sent;
            }
            if (row.sent != t.sent) {
                t.sent = row.sent;
                t.updates.push_back(now);
            }
            if (!t.ended && (row.done || row.error || row.cancelled)) {
                t.ended = now;
                t.done = row.done;
                t.outcome = row.done ? "done" : row.cancelled ? "cancelled" : *row.error;
            }
        }
    }
    AppState& state_;
    std::map<std::string, Track> tracks_;
};

// Bytes that differ from block to block, written fast.
void generate(const fs::path& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("cannot create " + path.string());
    std::vector<std::uint64_t> block(kBuffer / 8);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::int64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kBuffer, size - done));
        const char* p = reinterpret_cast<const char*>(block.data());
        for (std::size_t off = 0; off < n;) {
            const ssize_t w = ::write(fd, p + off, n - off);
            if (w <= 0) fail("cannot write " + path.string() + ": " + std::strerror(errno));
            off += static_cast<std::size_t>(w);
        }
        done += static_cast<std::int64_t>(n);
    }
    ::close(fd);
}

bool sameContent(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(kBuffer), q(kBuffer);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())))
            return false;
    }
    return !x && !y;
}

// Every file a reception left in `dir` has the full size; then they are removed.
void checkAndClear(const fs::path& dir, int expected, std::int64_t size, const fs::path* original) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++count;
        if (!e.is_regular_file() || static_cast<std::int64_t>(e.file_size()) != size)
            fail("received " + e.path().string() + " is not " + std::to_string(size) + " bytes");
        if (original && !sameContent(*original, e.path())) fail("received " + e.path().string() + " differs");
    }
    if (count != expected)
        fail(dir.string() + " holds " + std::to_string(count) + " files, not " + std::to_string(expected));
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

struct Receiver {
    std::unique_ptr<Child> process;
    fs::path dir;
    std::uint16_t port = 0;
    PeerInfo peer;
};

Receiver startReceiver(const std::string& lobbit, const fs::path& work, int k, test::LoopbackDnssd& dnssd) {
    Receiver r;
    r.dir = work / ("recv-" + std::to_string(k));
    fs::create_directories(r.dir);
    r.process = std::make_unique<Child>(
        std::vector<std::string>{lobbit, "receive", "--port", "0", "--dir", r.dir.string(), "--no-advertise"},
        work / ("recv-" + std::to_string(k) + ".log"));
    const std::regex portLine("Порт: ([0-9]+)");
    const auto deadline = Clock::now() + 15s;
    std::smatch m;
    std::string out;
    while (!std::regex_search(out = r.process->output(), m, portLine)) {
        if (r.process->exited() || Clock::now() > deadline)
            fail("lobbit receive printed no port:\n" + r.process->output());
        std::this_thread::sleep_for(20ms);
    }
    r.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    r.peer.id = "bench" + std::to_string(k);
    r.peer.name = "Приёмник " + std::to_string(k);
    r.peer.os = "linux";
    r.peer.endpoint = {"bench-receiver-" + std::to_string(k), dnssd::kServiceType, dnssd::kDomain, -1, 0};
    dnssd.addService(r.peer.endpoint.name, r.port);
    return r;
}

// The worst row of one direction: its updates per second over its life, the most in any one
// second, and the shortest gap between updates (the one that reaches the total excepted).
struct RowRates {
    double meanPerSec = 0;
    int maxInOneSecond = 0;
    double minGapMs = 1e9;
};

RowRates rates(const std::vector<const Track*>& tracks) {
    RowRates r;
    for (const Track* t : tracks) {
        const double life = t->ended ? seconds(*t->ended - t->firstSeen) : 0;
        if (life > 0) r.meanPerSec = std::max(r.meanPerSec, t->updates.size() / life);
        for (std::size_t i = 0; i < t->updates.size(); ++i) {
            const auto end = std::lower_bound(t->updates.begin() + static_cast<std::ptrdiff_t>(i),
                                              t->updates.end(), t->updates[i] + 1s);
            r.maxInOneSecond = std::max(r.maxInOneSecond, static_cast<int>(end - t->updates.begin() -
                                                                           static_cast<std::ptrdiff_t>(i)));
            if (i > 0 && i + 1 < t->updates.size())
                r.minGapMs = std::min(
                    r.minGapMs,
                    std::chrono::duration<double, std::milli>(t->updates[i] - t->updates[i - 1]).count());
        }
    }
    return r;
}

QUrl fileUrl(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

struct Options {
    bool quick = false;
    std::string lobbit;
    fs::path workRoot;
    std::int64_t size = 0;  // 0: chosen from the free space
    int rounds = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--lobbit") {
            o.lobbit = value();
        } else if (a == "--work") {
            o.workRoot = value();
        } else if (a == "--size-mib") {
            o.size = std::stoll(value()) * kMiB;
        } else if (a == "--rounds") {
            o.rounds = std::max(1, std::stoi(value()));
        } else {
            fail("usage: state_bench [--quick] [--lobbit PATH] [--work FOLDER] [--size-mib N] [--rounds N]");
        }
    }
    if (o.quick) {
        o.rounds = 1;
        if (!o.size) o.size = 64 * kMiB;
    }
    return o;
}

// Removes the work folder however the run ends, after the processes in it are gone.
constexpr const char* kFolderPrefix = "lobbit-state-bench-";

// Folders of earlier runs that were killed (their process is gone): gigabytes on a tmpfs.
void removeStale(const fs::path& root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kFolderPrefix, 0) != 0) continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kFolderPrefix)));
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
}

struct WorkFolder {
    explicit WorkFolder(const fs::path& root) {
        std::string pattern = (root / (kFolderPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) fail("cannot make a folder in " + root.string());
        path = pattern;
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

}  // namespace

int run(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (opt.lobbit.empty())
        opt.lobbit =
            (fs::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "lobbit").string();
    opt.lobbit = fs::absolute(opt.lobbit).lexically_normal().string();
    if (::access(opt.lobbit.c_str(), X_OK) != 0)
        fail("no lobbit program at " + opt.lobbit + " (use --lobbit)");
    if (opt.workRoot.empty())
        opt.workRoot = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();

    removeStale(opt.workRoot);
    // Received copies live beside the source: on tmpfs they take memory, so both limits count.
    struct statfs sf {};
    if (::statfs(opt.workRoot.c_str(), &sf) != 0)
        fail("cannot read the free space of " + opt.workRoot.string());
    const bool tmpfs = sf.f_type == TMPFS_MAGIC;
    std::int64_t room = static_cast<std::int64_t>(sf.f_bavail) * static_cast<std::int64_t>(sf.f_bsize);
    if (tmpfs) room = std::min(room, memAvailable());
    const std::int64_t budget = room - 2 * kGiB;  // left for the machine's other work
    std::int64_t size = opt.size ? opt.size : budget >= 4 * kGiB ? 2 * kGiB : 1 * kGiB;
    if (2 * size > budget) fail("not enough room in " + opt.workRoot.string() + " for two copies");
    // The stall case holds the source and eight copies at once.
    std::int64_t stallSize = size;
    while (stallSize > 64 * kMiB && (1 + 2 * kPairs) * stallSize > budget) stallSize /= 2;
    if ((1 + 2 * kPairs) * stallSize > budget) fail("not enough room for the stall case");

    std::printf("machine: %u cores, load %s; work folder %s (%s, %.1f GiB usable)\n",
                std::thread::hardware_concurrency(), loadAverage().c_str(), opt.workRoot.c_str(),
                tmpfs ? "tmpfs" : "disk", room / double(kGiB));
    std::fflush(stdout);

    WorkFolder work(opt.workRoot);
    // A private copy: a rebuild of the tree during a long run must not swap the program underneath.
    const fs::path program = work.path / "lobbit";
    fs::copy_file(opt.lobbit, program);
    opt.lobbit = program.string();
    const fs::path source = work.path / "payload.bin";
    generate(source, size);

    auto dnssd = std::make_shared<test::LoopbackDnssd>();
    std::vector<Receiver> receivers;
    for (int k = 1; k <= kPairs; ++k) receivers.push_back(startReceiver(opt.lobbit, work.path, k, *dnssd));

    AppState::Config config;
    config.net.myId = "benchstate";
    config.net.myName = "Замер";
    config.net.saveFolder = work.path / "state-in";
    config.net.backend = dnssd;
    config.prefsFile = QString::fromStdString((work.path / "prefs.conf").string());
    auto state = AppState::makeUnshared(config);
    Watcher watcher(*state);
    auto net = state->net();
    if (!runUntil([&] { return net->call([&] { return net->myPort().has_value(); }); }, 15s))
        fail("the state's listener did not start");
    const std::uint16_t statePort = *net->call([&] { return net->myPort(); });

    // ---- 1. one file, the state against the command line, interleaved rounds
    const Receiver& one = receivers.front();
    std::vector<double> viaState, viaCli;
    double cpuState = 1e9, cpuCli = 1e9;  // the least CPU seconds of one send, over the rounds
    const auto limit = std::chrono::milliseconds(std::max<std::int64_t>(120000, size / kMiB * 200));
    for (int round = 0; round < opt.rounds; ++round) {
        const fs::path* compare = round == 0 ? &source : nullptr;
        auto stateRound = [&] {
            const auto t0 = Clock::now();
            const double cpu0 = ownCpu();
            state->sendTo(one.peer, {fileUrl(source)}, "", "");
            auto ended = [&] {
                auto out = watcher.since(t0, false);
                return out.size() == 1 && out[0]->ended;
            };
            if (!runUntil(ended, limit)) fail("sendTo did not end");
            const Track& t = *watcher.since(t0, false)[0];
            if (!t.done) fail("sendTo failed: " + t.outcome);
            const QString expected = QStringLiteral("Отправлено: ") + QString::fromStdString(one.peer.name);
            if (state->status() != expected) fail("status after sendTo: " + state->status().toStdString());
            viaState.push_back(mbps(size, seconds(*t.ended - t0)));
            cpuState = std::min(cpuState, ownCpu() - cpu0);
            checkAndClear(one.dir, 1, size, compare);
        };
        auto cliRound = [&] {
            Child send({opt.lobbit, "send", "--to", "127.0.0.1:" + std::to_string(one.port), source.string()},
                       work.path / "send.log");
            if (!runUntil([&] { return send.exited(); }, limit)) fail("lobbit send did not end");
            if (send.code() != 0) fail("lobbit send failed:\n" + send.output());
            viaCli.push_back(mbps(size, seconds(send.elapsed())));
            cpuCli = std::min(cpuCli, send.cpuSeconds());
            checkAndClear(one.dir, 1, size, compare);
        };
        // Alternating which goes first evens out the drift of a shared machine.
        if (round % 2 == 0) {
            stateRound();
            cliRound();
        } else {
            cliRound();
            stateRound();
        }
    }
    auto listOf = [](const std::vector<double>& v) {
        std::ostringstream s;
        s.setf(std::ios::fixed);
        s.precision(0);
        for (double x : v) s << (s.tellp() > 0 ? " " : "") << x;
        return s.str();
    };
    const double bestState = *std::max_element(viaState.begin(), viaState.end());
    const double bestCli = *std::max_element(viaCli.begin(), viaCli.end());
    std::printf("1. one %lld MiB file to `lobbit receive` on loopback, best of %d\n",
                static_cast<long long>(size / kMiB), opt.rounds);
    std::printf("   lobbit send          %8.1f MB/s   (rounds: %s; sender CPU %.2f s)\n", bestCli,
                listOf(viaCli).c_str(), cpuCli);
    std::printf("   AppState::sendTo     %8.1f MB/s   (rounds: %s; sender CPU %.2f s)\n", bestState,
                listOf(viaState).c_str(), cpuState);
    std::printf("   ratio sendTo / send  %8.3f        (target >= 0.95)\n", bestState / bestCli);
    std::fflush(stdout);

    // ---- 2. the main thread while four sends and four receptions run at once
    fs::path stallSource = source;
    if (stallSize != size) {
        fs::remove(source);
        stallSource = work.path / "payload-stall.bin";
        generate(stallSource, stallSize);
    }
    LatenessProbe probe;
    probe.start();
    runUntil([] { return false; }, opt.quick ? 300ms : 2000ms);
    probe.stop();
    const double idleLate = probe.maxLateMs();

    const auto t0 = Clock::now();
    probe.start();
    std::vector<std::unique_ptr<Child>> senders;
    for (int k = 0; k < kPairs; ++k) {
        senders.push_back(std::make_unique<Child>(
            std::vector<std::string>{opt.lobbit, "send", "--to", "127.0.0.1:" + std::to_string(statePort),
                                     stallSource.string()},
            work.path / ("send-" + std::to_string(k) + ".log")));
        state->sendTo(receivers[static_cast<std::size_t>(k)].peer, {fileUrl(stallSource)}, "", "");
    }
    auto allEnded = [&] {
        auto out = watcher.since(t0, false), in = watcher.since(t0, true);
        auto ended = [](const std::vector<const Track*>& v) {
            return v.size() == kPairs && std::all_of(v.begin(), v.end(), [](auto* t) { return t->ended; });
        };
        return ended(out) && ended(in) &&
               std::all_of(senders.begin(), senders.end(), [](auto& c) { return c->exited(); });
    };
    const auto stallLimit =
        std::chrono::milliseconds(std::max<std::int64_t>(180000, stallSize / kMiB * 1000));
    const bool finished = runUntil(allEnded, stallLimit);
    probe.stop();
    const double window = seconds(Clock::now() - t0);
    const std::string loadAfter = loadAverage();
    if (!finished) fail("the eight transfers did not all end");
    for (auto& c : senders)
        if (c->code() != 0) fail("lobbit send into the state failed:\n" + c->output());
    for (bool incoming : {false, true})
        for (const Track* t : watcher.since(t0, incoming))
            if (!t->done) fail(std::string(incoming ? "reception" : "sendTo") + " failed: " + t->outcome);
    for (const auto& r : receivers) checkAndClear(r.dir, 1, stallSize, nullptr);
    checkAndClear(config.net.saveFolder, kPairs, stallSize, nullptr);

    const RowRates out = rates(watcher.since(t0, false));
    const RowRates in = rates(watcher.since(t0, true));
    std::printf(
        "2. Qt main thread while %d sendTo and %d `lobbit send` into the state run at once,"
        " %lld MiB each\n",
        kPairs, kPairs, static_cast<long long>(stallSize / kMiB));
    std::printf("   all ended in %.2f s, %.1f MB/s together; load after: %s\n", window,
                mbps(2 * kPairs * stallSize, window), loadAfter.c_str());
    std::printf(
        "   10 ms timer: max lateness %.2f ms (target < 20 ms) at +%.2f s; p99 %.2f ms over %d ticks,"
        " %d > 5 ms; idle before: max %.2f ms\n",
        probe.maxLateMs(), probe.maxLateAt(), probe.percentileMs(0.99), probe.ticks(), probe.over5(),
        idleLate);
    std::printf(
        "   main thread on the CPU: %.2f ms in the latest tick's gap; at most %.2f ms in any gap, at +%.2f "
        "s\n",
        probe.maxLateCpuMs(), probe.maxCpuMs(), probe.maxCpuAt());
    std::printf(
        "   outgoing rows: busiest %.2f updates/s over its life (target <= 5/s), at most %d in any 1 s,"
        " min gap %.0f ms\n",
        out.meanPerSec, out.maxInOneSecond, out.minGapMs);
    std::printf(
        "   incoming rows: busiest %.2f updates/s over its life (coalesced to <= 20/s), at most %d in any 1 "
        "s,"
        " min gap %.0f ms\n",
        in.meanPerSec, in.maxInOneSecond, in.minGapMs);
    std::fflush(stdout);

    state.reset();
    receivers.clear();
    return 0;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A reader that goes away (`| head`) must not kill the run before it cleans up.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "state_bench: %s\n", e.what());
        return 1;
    }
}
