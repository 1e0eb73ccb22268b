// Switching the computer off when a conversion run asks for it.
//
// The request goes to the login manager (org.freedesktop.login1, Manager
// PowerOff on the system bus, without interactive authorisation), so it is
// subject to the session's own policy.  The call is a replaceable function:
// tests install a handler and check that it was called; without a handler,
// a process that runs as a test (CINNA_TEST set in its environment) never
// reaches the login manager.
//
// Threads: the user-interface thread.
#pragma once

#include <functional>

// Asks the system to power off.  True when the request was accepted (the
// handler's answer when one is installed).
bool request_power_off();

using power_off_handler = std::function<bool()>;
// Installs a handler (empty: the login manager again); returns the previous one.
power_off_handler set_power_off_handler(power_off_handler handler);
