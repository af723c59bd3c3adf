// The backend the program uses: a DNS-SD stack with the watch beside its browse. The stack starts
// on a thread of its own. avahi-daemon busy with a crowd takes most of a second to answer a new
// client, and the devices the watch hears meanwhile are listed at once; what the stack is asked
// for before it is there waits for it.
#include "discovery/mdns_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lobbit::dnssd::detail {
namespace {

// Something the stack makes once it has started, and whoever holds it until then.
template <class T>
struct Later {
    std::mutex mutex;
    bool gone = false;  // the holder let go
    std::shared_ptr<T> made;

    // Keeps `t`, unless the holder has let go meanwhile: then it goes at once.
    void keep(std::shared_ptr<T> t) {
        std::lock_guard lock(mutex);
        if (!gone) made = std::move(t);
        // otherwise `t` goes with the call, after the lock
    }
    // Lets go of what was made; true when something was.
    bool letGo() {
        std::shared_ptr<T> taken;
        {
            std::lock_guard lock(mutex);
            gone = true;
            taken = std::move(made);
        }
        return taken != nullptr;
    }
    bool held() {
        std::lock_guard lock(mutex);
        return !gone;
    }
    // Never called into with the lock held: the stack calls back with its own lock held.
    std::shared_ptr<T> get() {
        std::lock_guard lock(mutex);
        return made;
    }
};

class LaterBrowse final : public Browse {
  public:
    explicit LaterBrowse(std::shared_ptr<Later<Browse>> later) : later_(std::move(later)) {}
    ~LaterBrowse() override { later_->letGo(); }

  private:
    std::shared_ptr<Later<Browse>> later_;
};

class LaterRegistration final : public Registration {
  public:
    explicit LaterRegistration(std::string name)
        : name_(std::move(name)), later_(std::make_shared<Later<Registration>>()) {}
    ~LaterRegistration() override { later_->letGo(); }

    std::string name() const override {
        auto made = later_->get();
        return made ? made->name() : name_;
    }
    bool visible() const override {
        auto made = later_->get();
        return made && made->visible();
    }

    const std::shared_ptr<Later<Registration>>& later() const { return later_; }

    // The stack's own registration, once it has one; its confirmed names become `self`'s while
    // `self` is there.
    static void attach(const std::shared_ptr<Later<Registration>>& later, LaterRegistration* self,
                       std::shared_ptr<Registration> made) {
        made->onSettled([later, self](const std::string& name) {
            std::lock_guard lock(later->mutex);
            if (!later->gone) self->settled(name);
        });
        later->keep(std::move(made));
    }

  private:
    const std::string name_;
    const std::shared_ptr<Later<Registration>> later_;
};

using Ready = std::function<void(const std::shared_ptr<Backend>& stack, const std::string& error)>;

// One attempt to start the stack.
struct Start {
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    std::shared_ptr<Backend> stack;
    std::string error;
    std::vector<Ready> waiting;

    void finish(std::shared_ptr<Backend> made, std::string why) {
        std::vector<Ready> due;
        {
            std::lock_guard lock(mutex);
            done = true;
            stack = std::move(made);
            error = std::move(why);
            due.swap(waiting);
        }
        settled.notify_all();
        for (auto& fn : due) fn(stack, error);
    }
    // The stack, when it has started already.
    std::shared_ptr<Backend> ready() {
        std::lock_guard lock(mutex);
        return stack;
    }
    // Runs fn once the stack has started or failed to: at once when it has, else on its thread.
    void whenReady(Ready fn) {
        {
            std::lock_guard lock(mutex);
            if (!done) {
                waiting.push_back(std::move(fn));
                return;
            }
        }
        fn(stack, error);
    }
};

class WatchingBackend final : public Backend {
  public:
    WatchingBackend(StackFn makeStack, WatchOptions options)
        : makeStack_(std::move(makeStack)), options_(std::move(options)) {
        current();
    }
    ~WatchingBackend() override {
        for (auto& thread : threads_) thread.join();
    }

    const char* kind() const override {
        auto start = current();
        std::unique_lock lock(start->mutex);
        start->settled.wait(lock, [&] { return start->done; });
        if (!start->stack) throw std::runtime_error(start->error);
        return start->stack->kind();
    }

    std::unique_ptr<Registration> advertise(const std::string& name, uint16_t port, ErrorFn onFail) override {
        auto start = current();
        if (auto stack = start->ready()) return stack->advertise(name, port, std::move(onFail));
        auto registration = std::make_unique<LaterRegistration>(name);
        start->whenReady([later = registration->later(), self = registration.get(), name, port, onFail](
                             const std::shared_ptr<Backend>& stack, std::string error) {
            if (stack) {
                try {
                    LaterRegistration::attach(later, self, stack->advertise(name, port, onFail));
                    return;
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            if (later->held()) onFail(error);
        });
        return registration;
    }

    std::unique_ptr<Browse> browse(ResultsFn onResults, ErrorFn onFail) override {
        auto start = current();
        if (auto stack = start->ready()) {
            return watchedBrowse(
                [&stack](ResultsFn results, ErrorFn fail) {
                    return stack->browse(std::move(results), std::move(fail));
                },
                std::move(onResults), std::move(onFail), options_);
        }
        // The watch lists what it hears from now on; the stack's browse joins it once the stack is
        // there. What the watch hands the stack's browse is kept for then.
        auto stackSide = std::make_shared<Later<Browse>>();
        ResultsFn stackResults;
        ErrorFn stackFail;
        auto listed = std::make_shared<std::atomic<bool>>(false);  // a device was ever listed
        ResultsFn counted = [onResults, listed](const std::vector<ServiceRef>& all) {
            if (!all.empty()) listed->store(true);
            onResults(all);
        };
        auto watched = watchedBrowse(
            [&](ResultsFn results, ErrorFn fail) -> std::unique_ptr<Browse> {
                stackResults = std::move(results);
                stackFail = std::move(fail);
                return std::make_unique<LaterBrowse>(stackSide);
            },
            counted, onFail, options_);
        auto whole = std::make_shared<Later<Browse>>();
        whole->keep(std::move(watched));
        start->whenReady([=](const std::shared_ptr<Backend>& stack, std::string error) {
            if (stack) {
                try {
                    stackSide->keep(stack->browse(stackResults, stackFail));
                    return;
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            // Without a stack nothing could be resolved: the list empties, as when none started.
            if (!whole->letGo()) return;
            if (listed->load()) onResults({});
            onFail(error);
        });
        return std::make_unique<LaterBrowse>(whole);
    }

    void resolve(const ServiceRef& service, int timeoutMs, ResolvedFn done) override {
        onStack([=](Backend& stack) { stack.resolve(service, timeoutMs, done); }, done);
    }
    void resolveFamily(const ServiceRef& service, int family, int timeoutMs, ResolvedFn done) override {
        onStack([=](Backend& stack) { stack.resolveFamily(service, family, timeoutMs, done); }, done);
    }

  private:
    // A resolve once the stack is there; one that could not start is its error.
    void onStack(std::function<void(Backend&)> use, ResolvedFn done) {
        current()->whenReady([use = std::move(use), done = std::move(done)](
                                 const std::shared_ptr<Backend>& stack, const std::string& error) {
            if (stack) {
                use(*stack);
            } else {
                done({}, error);
            }
        });
    }

    // The attempt under way or succeeded; a new one where the last has failed.
    std::shared_ptr<Start> current() const {
        std::lock_guard lock(mutex_);
        if (start_) {
            std::lock_guard state(start_->mutex);
            if (!start_->done || start_->stack) return start_;
        }
        start_ = std::make_shared<Start>();
        threads_.emplace_back([start = start_, make = makeStack_] {
            std::shared_ptr<Backend> stack;
            std::string error;
            try {
                stack = make();
            } catch (const std::exception& e) {
                error = e.what();
            }
            start->finish(std::move(stack), std::move(error));
        });
        return start_;
    }

    const StackFn makeStack_;
    const WatchOptions options_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Start> start_;
    mutable std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<Backend> watchingBackend(StackFn makeStack, WatchOptions options) {
    return std::make_shared<WatchingBackend>(std::move(makeStack), std::move(options));
}

}  // namespace lobbit::dnssd::detail
