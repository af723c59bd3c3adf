// The two DNS-SD backends as the factory in dnssd.cpp makes them. Private to discovery.
#pragma once

#include "discovery/dnssd.hpp"

#include <memory>

namespace lobbit::dnssd::detail {

// How long `automatic` waits for avahi-daemon to report "running" before taking the embedded stack.
inline constexpr int kAutoDaemonWaitMs = 1500;
// How long `system` waits for the daemon to settle (it is used even if it is still registering).
inline constexpr int kSystemDaemonWaitMs = 3000;

// avahi-daemon through libavahi-client. Throws std::runtime_error when the daemon does not answer,
// or (with requireRunning) is not running within waitMs.
std::shared_ptr<Backend> makeSystemBackend(int waitMs, bool requireRunning);

// The in-process libavahi-core stack. Throws std::runtime_error when it cannot start.
std::shared_ptr<Backend> makeEmbeddedBackend();

}  // namespace lobbit::dnssd::detail
