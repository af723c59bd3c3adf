// What an application state is made with: the network service's options and the timings of
// what it shows. Apart from AppState itself, as it brings in the network side (and Asio).
#pragma once

#include "discovery/net.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace lobbit {

struct AppState::Config {
    Net::Options net;   // save folder, port, DNS-SD mode, identity
    QString prefsFile;  // empty: the user's configuration folder
    std::chrono::milliseconds cleanupDelay = TransfersModel::kRemovalDelay;
    std::chrono::milliseconds browserSpacing{5000};  // at most one browser start per spacing
    std::chrono::milliseconds revealSpacing{10000};  // at most one file-manager reveal per spacing
    std::chrono::milliseconds incomingProgressInterval{50};
    double sendProgressSpacing = 0.2;           // seconds between row updates of a send
    std::function<double()> clock;              // seconds since 1970; empty: the system's
    std::shared_ptr<DesktopServices> services;  // empty: none (effects are dropped)
    bool startNetwork = true;                   // listen, advertise and browse at once
};

}  // namespace lobbit
