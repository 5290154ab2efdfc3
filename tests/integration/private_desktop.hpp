#pragma once

#include "window_harness.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirtelo::test {

// A session bus of the test's own with the desktop's services the test
// plays on it. Made before anything in the process looks for a bus.
class PrivateDesktop {
public:
    PrivateDesktop();
    ~PrivateDesktop();
    PrivateDesktop(PrivateDesktop const&) = delete;
    PrivateDesktop& operator=(PrivateDesktop const&) = delete;

    GDBusConnection* connection() const { return m_connection; }

    bool has_owner(std::string const& name) const;

    // Starts a stand-in and waits until it owns its name.
    bool start(std::vector<std::string> argv, std::string const& name);

    // Calls a method of a stand-in; its reply, or nothing on an error.
    std::optional<std::string> call(char const* name, char const* path, char const* interface, char const* method,
        GVariant* arguments = nullptr);

private:
    GTestDBus* m_bus { nullptr };
    GDBusConnection* m_connection { nullptr };
    std::vector<std::unique_ptr<Child>> m_services;
};

}
