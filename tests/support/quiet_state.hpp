// An application state for the window's tests: its own preferences and save folder in `dir`,
// a network service on a private DNS-SD stack that never starts.
#pragma once

#include "state/app_state_config.hpp"
#include "support/loopback_dnssd.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <memory>

namespace lobbit::test {

inline std::unique_ptr<AppState> quietState(const TempDir& dir, std::chrono::milliseconds cleanupDelay) {
    AppState::Config c;
    c.startNetwork = false;
    c.prefsFile = QString::fromStdString((dir / "lobbit.conf").string());
    c.net.saveFolder = dir / "save";
    c.net.myId = "aaaaaa";
    c.net.backend = std::make_shared<LoopbackDnssd>();
    c.cleanupDelay = cleanupDelay;
    return AppState::makeUnshared(c);
}

}  // namespace lobbit::test
