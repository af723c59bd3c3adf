// DNS-SD inside one process: every Net made with the same registry sees the others'
// advertisements and resolves them to 127.0.0.1, so whole devices meet over real loopback
// sockets without multicast (the two-host test covers the real stacks).
#pragma once

#include "discovery/dnssd.hpp"

#include <map>
#include <mutex>

namespace lobbit::test {

// Keeps a map from service name to port and a list of browse callbacks, both guarded by one mutex.
// Each change to the map is followed by publish(), which hands every watcher the complete list,
// not a difference. Callbacks run on the thread that made the change, with the mutex released, so
// they may call back into the registry. The handles returned hold a shared_ptr to the registry,
// which must therefore itself be owned by a shared_ptr.
class LoopbackDnssd : public dnssd::Backend, public std::enable_shared_from_this<LoopbackDnssd> {
  public:
    const char* kind() const override { return "loopback"; }

    std::unique_ptr<dnssd::Registration> advertise(const std::string& name, std::uint16_t port,
                                                   ErrorFn) override {
        {
            std::lock_guard guard(lock_);
            // One port per name: advertising a name again replaces its port.
            services_[name] = port;
        }
        // Outside the block above because publish() locks the same non-recursive mutex.
        publish();
        return std::make_unique<Reg>(shared_from_this(), name);
    }

    std::unique_ptr<dnssd::Browse> browse(ResultsFn onResults, ErrorFn) override {
        // Held by shared_ptr because function objects can't be compared; Watch later finds its own
        // entry by pointer.
        auto watcher = std::make_shared<ResultsFn>(std::move(onResults));
        {
            std::lock_guard guard(lock_);
            watchers_.push_back(watcher);
        }
        // The new watcher gets the current list before browse() returns, so its callback runs
        // before the caller holds the handle. Watchers already there are called again too.
        publish();
        return std::make_unique<Watch>(shared_from_this(), watcher);
    }

    void resolve(const dnssd::ServiceRef& service, int, ResolvedFn done) override {
        std::vector<asio::ip::tcp::endpoint> eps;
        {
            std::lock_guard guard(lock_);
            if (auto it = services_.find(service.name); it != services_.end())
                eps.emplace_back(asio::ip::make_address("127.0.0.1"), it->second);
        }
        done(eps, eps.empty() ? "не найдено" : "");
    }

    // Publishes a service that no process answers (a device that is listed but gone).
    void addService(const std::string& name, std::uint16_t port) {
        {
            std::lock_guard guard(lock_);
            // No Registration goes with this entry, so no handle withdraws it when it is
            // destroyed.
            services_[name] = port;
        }
        publish();
    }

  private:
    struct Reg : dnssd::Registration {
        Reg(std::shared_ptr<LoopbackDnssd> b, std::string n)
            : backend(std::move(b)), instance(std::move(n)) {}
        ~Reg() override {
            {
                std::lock_guard guard(backend->lock_);
                backend->services_.erase(instance);
            }
            // Tells the watchers that the service is gone, once the lock is released.
            backend->publish();
        }
        std::string name() const override { return instance; }
        std::shared_ptr<LoopbackDnssd> backend;
        std::string instance;
    };
    struct Watch : dnssd::Browse {
        Watch(std::shared_ptr<LoopbackDnssd> b, std::shared_ptr<ResultsFn> w)
            : backend(std::move(b)), watcher(std::move(w)) {}
        ~Watch() override {
            std::lock_guard guard(backend->lock_);
            std::erase(backend->watchers_, watcher);
        }
        std::shared_ptr<LoopbackDnssd> backend;
        std::shared_ptr<ResultsFn> watcher;
    };

    void publish() {
        std::vector<dnssd::ServiceRef> all;
        std::vector<std::shared_ptr<ResultsFn>> watchers;
        {
            std::lock_guard guard(lock_);
            for (const auto& [name, port] : services_)
                all.push_back({name, dnssd::kServiceType, dnssd::kDomain, 1, 0});
            // Copying the pointers keeps each callback alive through the loop below, even if its
            // Watch is destroyed meanwhile.
            watchers = watchers_;
        }
        for (const auto& w : watchers) (*w)(all);
    }

    std::mutex lock_;
    std::map<std::string, std::uint16_t> services_;
    std::vector<std::shared_ptr<ResultsFn>> watchers_;
};

}  // namespace lobbit::test
