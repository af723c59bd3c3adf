#include "cli.hpp"

#include "connection/errors.hpp"
#include "discovery/net.hpp"
#include "environment.hpp"
#include "runtime.hpp"
#include "selftest.hpp"
#include "terminal_text.hpp"
#include "transfer/display_text.hpp"
#include "transfer/outgoing.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>

namespace lobbit::cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using terminal::visible;

// A running transfer's progress line (and the send's progress bar) is shown at most this often;
// its final state always.
constexpr auto kProgressInterval = 200ms;
// A received link is shown whole up to this length.
constexpr std::size_t kMaxLinkBytes = 8192;
// Once a device of the wanted name is seen, how long others of that name still get to appear.
constexpr auto kNameSettle = 1000ms;

constexpr const char* kUsageReceive =
    "  lobbit receive [--port N] [--dir FOLDER] [--no-advertise]\n"
    "      принимать файлы, ссылки и тексты; печатает каждое событие строкой\n";
constexpr const char* kUsageSend =
    "  lobbit send --to DEVICE [--link URL | --text TEXT] [--wait SECONDS] [PATH...]\n"
    "      отправить файлы и папки, ссылку или текст; DEVICE: HOST:PORT, id или имя устройства\n";
constexpr const char* kUsagePeers =
    "  lobbit peers [--wait SECONDS]\n"
    "      показывать устройства рядом при каждом изменении списка\n";
constexpr const char* kUsageSelftest =
    "  lobbit --selftest\n"
    "      проверка приёма и сохранения через 127.0.0.1\n";
constexpr const char* kUsageCommon =
    "Общие параметры:\n"
    "  --mdns auto|system|embedded   служба DNS-SD: avahi-daemon, встроенная или автовыбор\n"
    "  --trace                       диагностика сеансов в stderr\n"
    "  -h, --help    эта справка\n";

std::string usage(const std::string& command) {
    std::string text = "Использование:\n";
    if (command.empty() || command == "receive") text += kUsageReceive;
    if (command.empty() || command == "send") text += kUsageSend;
    if (command.empty() || command == "peers") text += kUsagePeers;
    if (command.empty()) text += kUsageSelftest;
    text += kUsageCommon;
    if (command.empty()) text += "  --version     версия\n";
    return text;
}

struct Args {
    std::string command;
    std::vector<std::string> positional;
    Environment env;
    std::optional<std::uint16_t> port;
    std::optional<fs::path> dir;
    bool noAdvertise = false;
    bool trace = false;
    std::optional<dnssd::Mode> mdns;
    std::string to;
    std::optional<std::string> link;
    std::optional<std::string> text;
    std::optional<double> wait;
};

double seconds(const std::string& what, const std::string& value) {
    double out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(out) ||
        out < 0)
        throw UsageError(what + ": нужно число секунд, не меньше 0: " + value);
    return out;
}

// CLI11's own messages are English; the ones a user meets get ours.
[[noreturn]] void rethrowInRussian(const CLI::ParseError& e) {
    const std::string what = e.what();
    const std::string option = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) throw UsageError(option + ": нужно значение");
    constexpr std::string_view kConversion = "Could not convert: ";
    if (dynamic_cast<const CLI::ConversionError*>(&e) && what.starts_with(kConversion))
        throw UsageError("неверное значение: " + what.substr(kConversion.size()));
    throw UsageError("неверные параметры: " + what);
}

// What does not belong to the command: the first one is named.
void refuseRest(std::vector<std::string> rest, const std::string& command) {
    std::erase(rest, "--");  // the end of options; what follows it is positional
    if (rest.empty()) return;
    const std::string& first = rest.front();
    if (first.size() > 1 && first[0] == '-')
        throw UsageError(command.empty() ? "неизвестный параметр: " + first
                                         : "неизвестный параметр для команды " + command + ": " + first);
    if (command.empty()) throw UsageError("неизвестная команда: " + first);
    throw UsageError("лишний аргумент для команды " + command + ": " + first);
}

struct Parsed {
    Args args;
    bool help = false;
    bool version = false;
};

// Fills p as far as it gets, so that a usage error can name the command's usage.
void parse(int argc, char** argv, Parsed& p) {
    Args& a = p.args;
    std::string port, wait, mdns, dir, link, text;
    a.env = readEnvironment();

    CLI::App app("lobbit", "lobbit");
    app.set_help_flag();
    app.allow_extras();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // as before: the last wins
    auto common = [&](CLI::App& cmd) {
        cmd.add_option("--mdns", mdns);
        cmd.add_flag("--trace", a.trace);
        cmd.add_flag("-h,--help", p.help);
    };
    // Receiving is also what runs without a command, so its options serve there too.
    std::vector<CLI::Option*> receiveOnly, ports;
    auto receiveOptions = [&](CLI::App& cmd) {
        ports.push_back(cmd.add_option("--port", port));
        receiveOnly.push_back(ports.back());
        receiveOnly.push_back(cmd.add_option("--dir", dir));
        receiveOnly.push_back(cmd.add_flag("--no-advertise", a.noAdvertise));
    };
    common(app);
    receiveOptions(app);
    std::vector<CLI::Option*> topReceive = receiveOnly;
    app.add_flag("--version", p.version);

    CLI::App* receive = app.add_subcommand("receive");
    common(*receive);
    receiveOptions(*receive);
    CLI::App* send = app.add_subcommand("send");
    common(*send);
    send->add_option("--to", a.to);
    CLI::Option* linkGiven = send->add_option("--link", link);
    CLI::Option* textGiven = send->add_option("--text", text);
    send->add_option("--wait", wait);
    send->add_option("paths", a.positional);
    CLI::App* peers = app.add_subcommand("peers");
    common(*peers);
    peers->add_option("--wait", wait);
    for (CLI::App* cmd : {receive, send, peers}) {
        cmd->set_help_flag();
        cmd->allow_extras();
    }
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        rethrowInRussian(e);
    }
    for (CLI::App* cmd : {receive, send, peers})
        if (cmd->parsed()) a.command = cmd->get_name();
    if (p.help || p.version) return;
    refuseRest(app.remaining(true), a.command);
    if (!a.command.empty() && a.command != "receive") {
        for (CLI::Option* option : topReceive)
            if (option->count() > 0)
                throw UsageError("параметр " + option->get_name() + " не для команды " + a.command);
    }
    if (!dir.empty()) a.dir = dir;
    if (linkGiven->count() > 0) a.link = link;
    if (textGiven->count() > 0) a.text = text;
    for (CLI::Option* option : ports)
        if (option->count() > 0) a.port = portNumber("--port", port);
    if (!wait.empty()) a.wait = seconds("--wait", wait);
    if (!mdns.empty()) a.mdns = mdnsMode("--mdns", mdns);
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

// Lets each transfer's progress through at most once per kProgressInterval; its end always.
class ProgressGate {
  public:
    bool pass(const std::string& id, bool final) {
        std::lock_guard guard(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (final) {
            shown_.erase(id);
            return true;
        }
        auto [it, fresh] = shown_.try_emplace(id, now);
        if (!fresh && now - it->second < kProgressInterval) return false;
        it->second = now;
        return true;
    }

  private:
    std::mutex lock_;
    std::map<std::string, std::chrono::steady_clock::time_point> shown_;
};

std::string rowText(const TransferInfo& row) {
    std::string text = "Передача: " + shownText(row.label) + " — " + std::to_string(row.sent) + " из " +
                       std::to_string(row.total) + " байт";
    if (row.done) text += " — готово";
    if (row.cancelled) text += " — отменено";
    if (row.error) text += " — ошибка: " + shownText(*row.error);
    return text;
}

// What is shown of a stranger's string on a line of ours: bounded, then made inert.
std::string shown(std::string_view text, std::size_t maxBytes = kMaxTextBytes) {
    return visible(shownText(text, maxBytes));
}

// Every text below may carry what a stranger chose (names, texts, links, paths): all of it
// goes out through shown(), so that one event is one inert line of bounded length.
void printEvent(Printer& out, ProgressGate& gate, const NetEvent& ev) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Transfer>) {
                const bool final = e.info.ended();
                if (gate.pass(e.info.id, final)) out.line(visible(rowText(e.info)), final);
            } else if constexpr (std::is_same_v<T, event::Status>) {
                out.line(shown(e.text));
            } else if constexpr (std::is_same_v<T, event::LinkReceived>) {
                // A terminal opens nothing and has no clipboard of ours: the link is shown.
                out.line("Ссылка от " + visible(displayNameFrom(e.from)) + ": " +
                         shown(e.url, kMaxLinkBytes));
            } else if constexpr (std::is_same_v<T, event::Reveal>) {
                for (const auto& item : e.items) out.line("Сохранено: " + shown(item.string()));
            } else if constexpr (std::is_same_v<T, event::Peers>) {
                out.line("Устройств рядом: " + std::to_string(e.peers.size()), e.peers.empty());
                for (std::size_t k = 0; k < e.peers.size(); ++k)
                    out.line(shown(e.peers[k].id, kMaxDisplayNameBytes) + "\t" +
                                 shown(e.peers[k].name, kMaxDisplayNameBytes) + "\t" +
                                 shown(e.peers[k].os, kMaxDisplayNameBytes),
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
        done_ = state_->done.get_future().share();
        signals_.async_wait([st = state_](std::error_code ec, int) {
            if (ec) return;
            std::function<void()> then;
            {
                std::lock_guard guard(st->lock);
                st->hit = true;
                then = std::move(st->onHit);
            }
            if (then) then();
            st->done.set_value();
        });
    }
    // The pending handler outlives this object and the threads of what onHit touches: it must not
    // keep them.
    ~Signals() {
        std::lock_guard guard(state_->lock);
        state_->onHit = nullptr;
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    void wait() const { done_.wait(); }
    // True when a signal came within `limit`.
    bool waitFor(std::chrono::milliseconds limit) const {
        return done_.wait_for(limit) == std::future_status::ready;
    }
    bool hit() const { return state_->hit; }
    // Runs fn when a signal comes, at once if one has come already; from the signal's thread.
    void onHit(std::function<void()> fn) {
        {
            std::lock_guard guard(state_->lock);
            if (!state_->hit) {
                state_->onHit = std::move(fn);
                return;
            }
        }
        if (fn) fn();
    }

  private:
    struct State {
        std::mutex lock;
        std::atomic<bool> hit{false};
        std::function<void()> onHit;
        std::promise<void> done;
    };
    std::shared_ptr<State> state_;
    std::shared_future<void> done_;
    asio::signal_set signals_;
};

Net::Options netOptions(const Args& a, Runtime& runtime) {
    Net::Options o;
    o.connectionExecutor = [&runtime] { return runtime.nextExecutor(); };
    if (a.dir) o.saveFolder = fs::absolute(*a.dir);
    // The listening port may be fixed for firewalls; LOBBIT_PORT serves where no option is given.
    o.port = a.port.value_or(a.env.port);
    o.mdns = a.mdns.value_or(a.env.mdns);
    return o;
}

// Events held back until the receiver's first lines are out, so that the port is always the
// first line, whatever starting the listener already reported.
class HeldEvents {
  public:
    HeldEvents(Printer& out, ProgressGate& gate) : out_(out), gate_(gate) {}
    void operator()(const NetEvent& ev) {
        {
            std::lock_guard guard(lock_);
            if (!open_) {
                held_.push_back(ev);
                return;
            }
        }
        printEvent(out_, gate_, ev);
    }
    void release() {
        std::vector<NetEvent> held;
        {
            std::lock_guard guard(lock_);
            open_ = true;
            held.swap(held_);
        }
        for (const auto& ev : held) printEvent(out_, gate_, ev);
    }

  private:
    Printer& out_;
    ProgressGate& gate_;
    std::mutex lock_;
    bool open_ = false;
    std::vector<NetEvent> held_;
};

int receive(const Args& a) {
    Printer out;  // outlives the threads that print
    ProgressGate gate;
    HeldEvents events(out, gate);
    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    net->trace = a.trace;
    bool ok = net->call([&] {
        net->setOnEvent([&events](const NetEvent& ev) { events(ev); });
        net->startListener(!a.noAdvertise);
        return net->hasListener();
    });
    if (!ok) {
        events.release();
        return 1;
    }
    out.line("Порт: " + std::to_string(net->call([&] { return net->myPort().value_or(0); })));
    out.line("Устройство: " + visible(net->myName) + " (" + net->myId +
             "), папка: " + visible(net->saveFolder().string()));
    events.release();
    // The name is known once the responder has settled on it, after any collision rename;
    // later renames come as status lines.
    if (!a.noAdvertise) {
        while (!signals.waitFor(100ms)) {
            auto name = net->call([&] { return net->advertisedName(); });
            if (name.empty()) continue;
            out.line("В сети как: " + visible(name));
            break;
        }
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

// What onList asks of the browse: go on, stop now, or stop within some time.
using BrowseVerdict = std::optional<std::chrono::milliseconds>;

// Hands every new list of nearby devices to onList until it says stop, `waitSeconds` pass
// (never when negative) or the process is interrupted.
void browse(Net& net, const Signals& signals, double waitSeconds,
            const std::function<BrowseVerdict(const std::vector<PeerInfo>&)>& onList) {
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
                std::fprintf(stderr, "%s\n", visible(s->text).c_str());
            }
        });
        if (!net.hasBrowser()) net.startBrowser();
        return true;
    });
    using Clock = std::chrono::steady_clock;
    auto deadline = waitSeconds < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(waitSeconds));
    // What a user sees of a device; the same device seen anew on another interface is no change.
    auto visibleList = [](const std::optional<std::vector<PeerInfo>>& list) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        if (list)
            for (const auto& p : *list) out.emplace_back(p.id, p.name, p.os);
        return out;
    };
    std::optional<std::vector<PeerInfo>> shown;
    std::unique_lock guard(lock);
    while (!signals.hit() && Clock::now() < deadline) {
        if (!changed.wait_for(guard, 100ms, [&] {
                return latest && (!shown || visibleList(latest) != visibleList(shown));
            }))
            continue;
        shown = latest;
        auto list = *shown;
        guard.unlock();
        BrowseVerdict verdict = onList(list);
        guard.lock();
        if (!verdict) continue;
        if (verdict->count() <= 0) break;
        deadline = std::min(deadline, Clock::now() + *verdict);
    }
    guard.unlock();
    net.call([&] {
        net.setOnEvent(nullptr);
        return true;
    });
}

int peers(const Args& a) {
    Printer out;
    ProgressGate gate;
    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    printEvent(out, gate, event::Peers{});  // nobody is known yet
    browse(*net, signals, a.wait.value_or(-1), [&](const std::vector<PeerInfo>& list) {
        printEvent(out, gate, event::Peers{list});
        return BrowseVerdict();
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
    if (host.empty()) return std::nullopt;
    const std::uint16_t value = portNumber("--to", port);
    if (value == 0) throw UsageError("--to: нужен порт от 1 до 65535: " + port);
    return std::make_pair(host, value);
}

// Progress on standard error when it is a terminal.
class ProgressBar {
  public:
    explicit ProgressBar(std::int64_t total) : total_(total), on_(total > 0 && ::isatty(STDERR_FILENO)) {}
    void update(std::int64_t sent) {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        if (sent < total_ && now - last_ < kProgressInterval) return;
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

// The device `to` names: the one nearby device of that id, or else of that display name. An id
// is only what a device claims: two that claim one are as ambiguous as two of one name.
struct Target {
    std::optional<PeerInfo> peer;
    std::vector<PeerInfo> ambiguous;  // every device `to` names when there are several
    bool byId = false;
};

Target findDevice(Net& net, const Signals& signals, const std::string& to, double waitSeconds) {
    Target found;
    browse(net, signals, waitSeconds, [&](const std::vector<PeerInfo>& list) -> BrowseVerdict {
        std::vector<PeerInfo> withId, named;
        for (const auto& p : list) {
            if (p.id == to) withId.push_back(p);
            if (p.name == to) named.push_back(p);
        }
        const std::vector<PeerInfo>& matches = withId.empty() ? named : withId;
        found = {};
        if (matches.empty()) return std::nullopt;
        found.byId = !withId.empty();
        if (matches.size() == 1)
            found.peer = matches.front();
        else
            found.ambiguous = matches;
        // Others that answer to the same may still be on their way.
        return kNameSettle;
    });
    return found;
}

// How the user tells the devices apart: their ids where these differ, else their addresses.
std::string ambiguity(Net& net, Runtime& runtime, const Target& found, const std::string& to) {
    std::set<std::string> ids;
    for (const auto& p : found.ambiguous) ids.insert(p.id);
    std::string list;
    auto add = [&list](const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
    if (!found.byId && ids.size() == found.ambiguous.size()) {
        for (const auto& p : found.ambiguous) add(p.id);
        return "рядом несколько устройств с именем «" + to + "» (" + list + "): укажите id в --to";
    }
    for (const auto& p : found.ambiguous) {
        try {
            auto eps = asio::co_spawn(runtime.nextExecutor(), net.addressesOf(p), asio::use_future).get();
            const auto& ep = eps.front();
            add(ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" + std::to_string(ep.port()));
        } catch (const std::exception&) {
            add(p.endpoint.name + " (адрес не найден)");
        }
    }
    return std::string("рядом несколько устройств ") + (found.byId ? "с id «" : "с именем «") + to + "» (" +
           list + "): укажите адрес в --to";
}

int send(const Args& a) {
    if (a.to.empty()) throw UsageError("send: нужен --to");
    if (a.link && a.text) throw UsageError("send: --link или --text, не оба");
    if (a.positional.empty() && !a.link && !a.text) throw UsageError("send: нечего отправлять");
    auto target = hostPort(a.to);

    Runtime runtime;
    Signals signals(runtime);
    auto net = Net::make(runtime.executor(), netOptions(a, runtime));
    auto fail = [](const std::string& why) {
        std::printf("Отправка не удалась: %s\n", shown(why).c_str());
        return 1;
    };
    auto cancelled = [] {
        std::printf("Отправка отменена\n");
        return 1;
    };

    std::vector<fs::path> paths(a.positional.begin(), a.positional.end());
    Outgoing what{net->myId,           net->myName,         expandSend(paths),
                  a.link.value_or(""), a.text.value_or(""), a.trace};
    if (!paths.empty() && what.items.empty()) return fail("нет файлов для отправки");

    std::shared_ptr<TcpConnection> c;
    std::string shownName = a.to;
    if (target) {
        c = TcpConnection::toHost(runtime.nextExecutor(), target->first, target->second);
    } else {
        Target found = findDevice(*net, signals, a.to, a.wait.value_or(5.0));
        if (signals.hit()) return cancelled();
        if (!found.ambiguous.empty()) return fail(ambiguity(*net, runtime, found, a.to));
        if (!found.peer) return fail("устройство «" + a.to + "» не найдено рядом");
        shownName = found.peer->name;
        c = net->connectionTo(*found.peer);
    }
    // A signal ends the connection wherever it stands: connecting, exchanging keys or sending.
    signals.onHit([c] { c->cancel(); });

    ProgressBar bar(what.total());
    std::promise<SendOutcome> ended;
    startOutgoing(
        c, net->connectionTimeouts(), std::move(what), [&bar](std::int64_t sent) { bar.update(sent); },
        [&signals] { return signals.hit(); },
        [&ended](const SendOutcome& outcome) { ended.set_value(outcome); });
    const SendOutcome outcome = ended.get_future().get();
    if (outcome.kind == SendOutcome::Kind::cancelled) return cancelled();
    if (outcome.kind == SendOutcome::Kind::failed) return fail(outcome.why);
    std::printf("Отправлено: %s\n", shown(shownName).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) return selftest::run();
    Parsed p;
    try {
        parse(argc, argv, p);
        if (p.help) {
            std::fputs(usage(p.args.command).c_str(), stdout);
            return 0;
        }
        if (p.version) {
            std::printf("lobbit %s\n", LOBBIT_VERSION);
            return 0;
        }
        const Args& a = p.args;
        // Without a desktop the program is a receiver, as the desktop program would be.
        if (a.command.empty() || a.command == "receive") return receive(a);
        if (a.command == "send") return send(a);
        return peers(a);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "lobbit: %s\n\n%s", visible(e.what()).c_str(), usage(p.args.command).c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lobbit: %s\n", visible(describe(e)).c_str());
        return 1;
    }
}

}  // namespace lobbit::cli
