// The settings of an application state for tests: everything in one temporary folder, DNS-SD
// inside the process.
#pragma once

#include "state/app_state_config.hpp"
#include "support/loopback_dnssd.hpp"
#include "support/temp_dir.hpp"

#include <memory>

namespace lobbit::test {

inline AppState::Config stateConfig(
    const TempDir& tmp, std::shared_ptr<LoopbackDnssd> dnssd = std::make_shared<LoopbackDnssd>()) {
    AppState::Config c;
    c.prefsFile = QString::fromStdString((tmp / "lobbit.conf").string());
    c.net.saveFolder = tmp / "save";
    c.net.myId = "aaaaaa";
    c.net.myName = "Рабочий";
    c.net.backend = std::move(dnssd);
    return c;
}

}  // namespace lobbit::test
