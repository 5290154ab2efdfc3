#pragma once

// Ownership of GLib objects and strings, and the rule that no C++ exception
// unwinds through GTK's C frames. Shared by every file of the GTK backend.

#include "runtime/fatal.hpp"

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

// Runs the body of a signal handler; an exception that escapes it is a bug
// of the shell and ends the process with a report naming `where`.
template<typename F>
void guarded(char const* where, F&& body) noexcept
{
    try {
        body();
    } catch (std::exception const& error) {
        runtime::fatal(std::string("unexpected exception in ") + where + ": " + error.what());
    } catch (...) {
        runtime::fatal(std::string("unexpected exception in ") + where);
    }
}

}
