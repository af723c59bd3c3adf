#include "cli.hpp"

#include "connection/errors.hpp"
#include "discovery/net.hpp"
#include "runtime.hpp"
#include "selftest.hpp"
#include "transfer/sender.hpp"

#include <unistd.h>
#include <asio/signal_set.hpp>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace lobbit::cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Использование:\n"
    "  lobbit receive [--port N] [--dir FOLDER] [--no-advertise]\n"
    "      принимать файлы, ссылки и тексты; печатает каждое событие строкой\n"
    "  lobbit send --to DEVICE [--link URL | --text TEXT] [PATH...]\n"
    "      отправить файлы и папки, ссылку или текст; DEVICE: HOST:PORT, id или имя устройства\n"
    "  lobbit peers [--wait SECONDS]\n"
    "      показывать устройства рядом при каждом изменении списка\n"
    "  lobbit --selftest\n"
    "      проверка приёма и сохранения через 127.0.0.1\n"
    "Общие параметры:\n"
    "  --mdns auto|system|embedded   служба DNS-SD: avahi-daemon, встроенная или автовыбор\n"
    "  --trace                       диагностика сеансов в stderr\n"
    "  -h, --help    эта справка\n"
    "  --version     версия\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::uint16_t> port;
    std::optional<fs::path> dir;
    bool noAdvertise = false;
    bool trace = false;
    dnssd::Mode mdns = dnssd::modeFromEnvironment();
    std::string to;
    std::optional<std::string> link;
    std::optional<std::string> text;
    std::optional<double> wait;
};

template <typename T>
T number(const std::string& option, const std::string& value) {
    T out{};
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size())
        throw UsageError(option + ": не число: " + value);
    return out;
}

Args parse(int argc, char** argv) {
    Args a;
    int i = 1;
    if (i < argc && argv[i][0] != '-') a.command = argv[i++];
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc) throw UsageError(option + ": нужно значение");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) a.positional.push_back(argv[i]);
            break;
        }
        if (arg == "--port") {
            a.port = number<std::uint16_t>(arg, value(arg));
        } else if (arg == "--dir") {
            a.dir = value(arg);
        } else if (arg == "--no-advertise") {
            a.noAdvertise = true;
        } else if (arg == "--trace") {
            a.trace = true;
        } else if (arg == "--mdns") {
            try {
                a.mdns = dnssd::parseMode(value(arg));
            } catch (const std::invalid_argument&) {
                throw UsageError("--mdns: auto, system или embedded");
            }
        } else if (arg == "--to") {
            a.to = value(arg);
        } else if (arg == "--link") {
            a.link = value(arg);
        } else if (arg == "--text") {
            a.text = value(arg);
        } else if (arg == "--wait") {
            a.wait = number<double>(arg, value(arg));
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("неизвестный параметр: " + arg);
        } else {
            a.positional.push_back(arg);
        }
    }
    // The command may also come after the options: `lobbit --trace send …`.
    if (a.command.empty() && !a.positional.empty() &&
        (a.positional.front() == "receive" || a.positional.front() == "send" ||
         a.positional.front() == "peers")) {
        a.command = a.positional.front();
        a.positional.erase(a.positional.begin());
    }
    return a;
}

// Lines on standard output, one writer at a time; progress lines are not flushed one by one.
class Printer {
  public:
    void line(const std::string& text, bool flush = true) {
        std::lock_guard guard(lock_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        if (flush) std::fflush(stdout);
    }

  private:
    std::mutex lock_;
};

std::string rowText(const TransferInfo& row) {
    std::string text = "Передача: " + row.label + " — " + std::to_string(row.sent) + " из " +
                       std::to_string(row.total) + " байт";
    if (row.done) text += " — готово";
    if (row.cancelled) text += " — отменено";
    if (row.error) text += " — ошибка: " + *row.error;
    return text;
}

void printEvent(Printer& out, const NetEvent& ev) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Transfer>) {
                const bool final = e.info.done || e.info.cancelled || e.info.error;
                out.line(rowText(e.info), final);
            } else if constexpr (std::is_same_v<T, event::Status>) {
                out.line(e.text);
            } else if constexpr (std::is_same_v<T, event::LinkReceived>) {
                out.line("Ссылка: " + e.url);
            } else if constexpr (std::is_same_v<T, event::Reveal>) {
                for (const auto& item : e.items) out.line("Сохранено: " + item.string());
            } else if constexpr (std::is_same_v<T, event::Peers>) {
                out.line("Устройств рядом: " + std::to_string(e.peers.size()), e.peers.empty());
                for (std::size_t k = 0; k < e.peers.size(); ++k)
                    out.line(e.peers[k].id + "\t" + e.peers[k].name + "\t" + e.peers[k].os,
                             k + 1 == e.peers.size());
            }
        },
        ev);
}

// SIGINT and SIGTERM, taken before anything starts so that an early signal still ends the
// program cleanly. The handler owns what it touches: it may run after this object is gone.
class Signals {
  public:
    explicit Signals(Runtime& runtime)
        : state_(std::make_shared<State>()), signals_(runtime.io(), SIGINT, SIGTERM) {
        signals_.async_wait([st = state_](std::error_code ec, int) {
            if (ec) return;
            st->hit = true;
            st->done.set_value();
        });
    }
    void wait() { state_->done.get_future().wait(); }
    bool hit() const { return state_->hit; }

  private:
    struct State {
        std::atomic<bool> hit{false};
        std::promise<void> done;
    };
    std::shared_ptr<State> state_;
    asio::signal_set signals_;
};

Net::Options netOptions(const Args& a, Runtime& runtime) {
    Net::Options o;
    o.connectionExecutor = [&runtime] { return runtime.nextExecutor(); };
    if (a.dir) o.saveFolder = fs::absolute(*a.dir);
    // The listening port may be fixed for firewalls; LOBBIT_PORT serves where no option is given.
    std::uint16_t fromEnv = 0;
    if (const char* env = std::getenv("LOBBIT_PORT")) fromEnv = static_cast<std::uint16_t>(std::atoi(env));
    o.port = a.port.value_or(fromEnv);
    o.mdns = a.mdns;
    return o;
}

int receive(const Args& a) {
    Printer out;  // outlives the threads that print
    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    net->trace = a.trace;
    bool ok = net->call([&] {
        net->setOnEvent([&out](const NetEvent& ev) { printEvent(out, ev); });
        net->startListener(!a.noAdvertise);
        return net->hasListener();
    });
    if (!ok) return 1;
    out.line("Порт: " + std::to_string(net->call([&] { return net->myPort().value_or(0); })));
    out.line("Устройство: " + net->myName + " (" + net->myId + "), папка: " + net->saveFolder().string());
    if (!a.noAdvertise) {
        std::this_thread::sleep_for(50ms);
        auto name = net->call([&] { return net->advertisedName(); });
        if (!name.empty()) out.line("В сети как: " + name);
    }
    signals.wait();
    net->call([&] {
        net->shutdown();
        return true;
    });
    net->waitIdle(std::chrono::seconds(5));
    runtime.stop();
    return 0;
}

// Hands every new list of nearby devices to onList until it returns true, `waitSeconds`
// pass (never when negative) or the process is interrupted.
void browse(Net& net, const Signals& signals, double waitSeconds,
            const std::function<bool(const std::vector<PeerInfo>&)>& onList) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::vector<PeerInfo>> latest;
    net.call([&] {
        net.setOnEvent([&](const NetEvent& ev) {
            if (auto* p = std::get_if<event::Peers>(&ev)) {
                std::lock_guard guard(lock);
                latest = p->peers;
                changed.notify_all();
            } else if (auto* s = std::get_if<event::Status>(&ev)) {
                std::fprintf(stderr, "%s\n", s->text.c_str());
            }
        });
        if (!net.hasBrowser()) net.startBrowser();
        return true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    // What a user sees of a device; the same device seen anew on another interface is no change.
    auto visible = [](const std::optional<std::vector<PeerInfo>>& list) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        if (list)
            for (const auto& p : *list) out.emplace_back(p.id, p.name, p.os);
        return out;
    };
    std::optional<std::vector<PeerInfo>> shown;
    std::unique_lock guard(lock);
    while (!signals.hit() && (waitSeconds < 0 || std::chrono::steady_clock::now() < deadline)) {
        if (!changed.wait_for(guard, 100ms,
                              [&] { return latest && (!shown || visible(latest) != visible(shown)); }))
            continue;
        shown = latest;
        auto list = *shown;
        guard.unlock();
        bool stop = onList(list);
        guard.lock();
        if (stop) break;
    }
    guard.unlock();
    net.call([&] {
        net.setOnEvent(nullptr);
        return true;
    });
}

int peers(const Args& a) {
    Printer out;
    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    printEvent(out, event::Peers{});  // nobody is known yet
    browse(*net, signals, a.wait.value_or(-1), [&](const std::vector<PeerInfo>& list) {
        printEvent(out, event::Peers{list});
        return false;
    });
    return 0;
}

// HOST:PORT, [IPv6]:PORT; nullopt for anything else (a device id or name).
std::optional<std::pair<std::string, std::uint16_t>> hostPort(const std::string& to) {
    auto colon = to.rfind(':');
    if (colon == std::string::npos || colon + 1 == to.size()) return std::nullopt;
    std::string host = to.substr(0, colon), port = to.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long value = std::stoul(port);
    if (host.empty() || value == 0 || value > 65535) return std::nullopt;
    return std::make_pair(host, static_cast<std::uint16_t>(value));
}

// Progress on standard error when it is a terminal.
class ProgressBar {
  public:
    explicit ProgressBar(std::int64_t total) : total_(total), on_(total > 0 && ::isatty(STDERR_FILENO)) {}
    void update(std::int64_t sent) {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (sent < total_ && now - last_ < 100ms) return;
        last_ = now;
        const int width = 30;
        int filled = static_cast<int>(width * sent / total_);
        std::fprintf(stderr, "\r[%s%s] %3d%%  %.1f / %.1f МБ", std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), static_cast<int>(100 * sent / total_),
                     sent / 1e6, total_ / 1e6);
        if (sent >= total_) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

  private:
    std::int64_t total_;
    bool on_;
    std::chrono::steady_clock::time_point last_{};
};

int send(const Args& a) {
    if (a.to.empty()) throw UsageError("send: нужен --to");
    if (a.link && a.text) throw UsageError("send: --link или --text, не оба");
    if (a.positional.empty() && !a.link && !a.text) throw UsageError("send: нечего отправлять");

    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    auto fail = [](const std::string& why) {
        std::printf("Отправка не удалась: %s\n", why.c_str());
        return 1;
    };

    std::vector<fs::path> paths(a.positional.begin(), a.positional.end());
    std::vector<SendItem> items = expandSend(paths);
    if (!paths.empty() && items.empty()) return fail("нет файлов для отправки");
    std::int64_t total = 0;
    for (const auto& item : items) total += item.size;

    std::shared_ptr<TcpConnection> c;
    std::string shownName = a.to;
    if (auto hp = hostPort(a.to)) {
        c = TcpConnection::toHost(runtime.nextExecutor(), hp->first, hp->second);
    } else {
        std::optional<PeerInfo> found;
        browse(*net, signals, a.wait.value_or(5.0), [&](const std::vector<PeerInfo>& list) {
            for (const auto& p : list)
                if (p.id == a.to || p.name == a.to) found = p;
            return found.has_value();
        });
        if (!found) return fail("устройство «" + a.to + "» не найдено рядом");
        shownName = found->name;
        c = net->connectionTo(*found);
    }

    auto conn = Conn::make(c, "");
    ProgressBar bar(total);
    std::promise<std::exception_ptr> outcome;
    asio::co_spawn(conn->c->strand(),
                   runSend(conn, net->myId, net->myName, std::move(items), a.link.value_or(""),
                           a.text.value_or(""), a.trace, [&bar](std::int64_t sent) { bar.update(sent); }),
                   [&](std::exception_ptr e) { outcome.set_value(e); });
    if (auto e = outcome.get_future().get()) return fail(describe(e));
    std::printf("Отправлено: %s\n", shownName.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) return selftest::run();
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (std::strcmp(argv[i], "--version") == 0) {
                std::printf("lobbit %s\n", LOBBIT_VERSION);
                return 0;
            }
        }
        Args a = parse(argc, argv);
        // Without a desktop the program is a receiver, as the desktop program would be.
        if (a.command.empty() || a.command == "receive") return receive(a);
        if (a.command == "send") return send(a);
        if (a.command == "peers") return peers(a);
        throw UsageError("неизвестная команда: " + a.command);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "lobbit: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lobbit: %s\n", describe(e).c_str());
        return 1;
    }
}

}  // namespace lobbit::cli
