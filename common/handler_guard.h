#pragma once

#include <exception>
#include <functional>

// The one guard of a handler bound to a signal: an exception that escapes `handler` goes to
// `report` (nullptr for one that is no std::exception) instead of into Qt's event loop.
inline void runGuarded(const std::function<void()> &handler,
    const std::function<void(const std::exception *error)> &report)
{
    try {
        handler();
    } catch (const std::exception &e) {
        report(&e);
    } catch (...) {
        report(nullptr);
    }
}
