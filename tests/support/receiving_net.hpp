// A Net as the receiving device of a test: listening on loopback without DNS-SD, every event
// it reports recorded.
#pragma once

#include "discovery/net.hpp"
#include "support/event_recorder.hpp"

#include <filesystem>

namespace lobbit::test {

inline Net::Options receiverOptions(std::filesystem::path saveFolder) {
    Net::Options options;
    options.saveFolder = std::move(saveFolder);
    options.myId = "aaaaaa";
    options.myName = "Приёмник";
    return options;
}

// Starts recording and listening; the port it listens on, 0 when it could not.
inline std::uint16_t listen(Net& net, EventRecorder& rec) {
    return net.call([&] {
        net.setOnEvent([&rec](const NetEvent& ev) { rec(ev); });
        net.startListener(false);
        return net.myPort().value_or(0);
    });
}

}  // namespace lobbit::test
