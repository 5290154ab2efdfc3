#pragma once

// Ownership of GLib objects and strings, and the rule that no C++ exception
// unwinds through GTK's C frames. Shared by every file of the GTK backend.

#include "shell/guarded.hpp"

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

}
