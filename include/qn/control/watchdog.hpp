// The service manager's watchdog: a running program tells systemd it is alive only while every
// node of its tree is healthy.
#pragma once

#include <qn/application.hpp>
#include <qn/control/export.hpp>

/// @file
/// `qn::control::enableWatchdog(app)` notifies systemd, through its notification socket
/// (`NOTIFY_SOCKET`, set for a service of `Type=notify`), of the application's run:
/// - "READY=1" once the whole tree runs;
/// - "WATCHDOG=1" every half of the service's watchdog interval (`WatchdogSec=`, which systemd
///   passes as `WATCHDOG_USEC`, with `WATCHDOG_PID` naming this process), from a thread of its
///   own, while every node's health (`qn::NodeBase::health()`) is ok. While one is degraded or
///   failed it sends none, so systemd acts as the unit says (`Restart=on-watchdog`, ...), and
///   prints one line naming the first such node and its reason ("watchdog: not pinging while
///   analyzer is degraded: ..."); once every node is ok again it pings again and says so;
/// - "STOPPING=1" before the tree stops.
///
/// Outside systemd (no `NOTIFY_SOCKET`) it sends nothing, and without a watchdog interval for
/// this process it sends "READY=1" and "STOPPING=1" only.

namespace qn::control {

/// Whether this build of the library can notify systemd: false when libsystemd was missing
/// where it was built.
QN_CONTROL_API bool watchdogAvailable();

/// Registers the notifications with `app` (an extension, `qn::ApplicationExtension`); call it
/// once, before `exec()`. Throws `std::runtime_error` ("watchdog: this build of quenor_control
/// cannot notify systemd (it was built without libsystemd)") when `watchdogAvailable()` is
/// false.
QN_CONTROL_API void enableWatchdog(Application& app);

} // namespace qn::control
