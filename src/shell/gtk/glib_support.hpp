#pragma once

// Ownership of GLib objects and strings, the rule that no C++ exception
// unwinds through GTK's C frames, and the end of an asynchronous session bus
// look-up. Shared by every file of the GTK backend.

#include "shell/guarded.hpp"

#include <gio/gio.h>
#include <glib-object.h>

#include <exception>
#include <memory>
#include <string>

namespace mirtelo::shell::gtk {

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GCharDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<gchar, GCharDeleter>;

using shell::guarded;

// What an asynchronous g_bus_get ended with: the session bus, or none where
// the session has no bus. A cancelled look-up means the object that asked is
// being destroyed, so its callback must not touch it.
struct BusLookup {
    GDBusConnection* bus = nullptr;
    bool cancelled = false;
};

inline BusLookup finish_bus_lookup(GAsyncResult* result) noexcept
{
    GError* error = nullptr;
    BusLookup lookup;
    lookup.bus = g_bus_get_finish(result, &error);
    lookup.cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return lookup;
}

}
