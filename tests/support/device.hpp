// Another device for tests of the desktop side: a network service of its own that listens and
// advertises on a shared in-process DNS-SD, saves into its own folder and records its events.
#pragma once

#include "discovery/net.hpp"
#include "runtime.hpp"
#include "support/event_recorder.hpp"
#include "support/loopback_dnssd.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lobbit::test {

struct Device {
    Device(const std::shared_ptr<LoopbackDnssd>& dnssd, std::string id, std::string name,
           std::filesystem::path folder) {
        Net::Options o;
        o.myId = std::move(id);
        o.myName = std::move(name);
        o.saveFolder = std::move(folder);
        o.backend = dnssd;
        o.connectionExecutor = [this] { return runtime.nextExecutor(); };
        net = Net::make(runtime.executor(), o);
        net->call([this] {
            net->setOnEvent([this](const NetEvent& ev) { rec(ev); });
            net->startListener(true);
            return true;
        });
    }
    ~Device() {
        net->call([this] {
            net->shutdown();
            return true;
        });
        net->waitIdle(std::chrono::seconds(2));
        runtime.stop();
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::vector<std::string> statuses() { return rec.statuses(); }
    std::vector<std::string> links() { return rec.links(); }
    bool statusStartsWith(const std::string& prefix) {
        for (const auto& s : statuses())
            if (s.rfind(prefix, 0) == 0) return true;
        return false;
    }

    Runtime runtime{2};
    std::shared_ptr<Net> net;
    EventRecorder rec;
};

}  // namespace lobbit::test
