#pragma once

// The rule that no C++ exception unwinds through the platform's C frames (a
// GTK signal, a COM callback): the body of every callback runs here, and an
// exception that escapes it is a bug of the shell that ends the process with
// a report naming `where`. Shared by both backends.

#include "runtime/fatal.hpp"

#include <exception>
#include <string>

namespace mirtelo::shell {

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
