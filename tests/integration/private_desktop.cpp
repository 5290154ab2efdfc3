#include "private_desktop.hpp"

#include <gtest/gtest.h>

namespace mirtelo::test {

using namespace std::chrono_literals;

PrivateDesktop::PrivateDesktop()
{
    // GLib clears DISPLAY as it starts the bus; the window needs it.
    std::string const display = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
    m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(m_bus);
    g_setenv("DISPLAY", display.c_str(), TRUE);
    m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

PrivateDesktop::~PrivateDesktop()
{
    m_services.clear();
    if (m_connection) {
        // The process's connection to the session bus, which the client
        // shares, would end the process as the bus goes away.
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        g_object_unref(m_connection);
    }
    // The bus is down from here. The object is left to the process, which
    // ends with the test: its last reference would wait 30 s for the
    // process's bus connection to go, which the engine keeps once it has
    // shown a notification.
    g_test_dbus_stop(m_bus);
}

bool PrivateDesktop::has_owner(std::string const& name) const
{
    GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

bool PrivateDesktop::start(std::vector<std::string> argv, std::string const& name)
{
    argv.insert(argv.begin(), "/usr/bin/python3");
    auto& service = m_services.emplace_back(std::make_unique<Child>(std::move(argv)));
    return service->started() && run_until([&] { return has_owner(name); }, 20s);
}

std::optional<std::string> PrivateDesktop::call(char const* name, char const* path, char const* interface,
    char const* method, GVariant* arguments)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, name, path, interface, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string text;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        char const* inner = nullptr;
        g_variant_get(reply, "(&s)", &inner);
        text = inner;
    }
    g_variant_unref(reply);
    return text;
}

}
