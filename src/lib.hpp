#pragma once

// The application main: builds the context on its own thread, prepares the
// shell's builder with the page-load origin guard and hands both to the
// shell. Never returns: the shell ends the process.

#include "context.hpp"

namespace mirtelo {

using ContextConstruction = Result<AppContext> (*)();

// construct is the context construction function; the shipped program
// passes make_context, test programs pass their own.
[[noreturn]] void app_main(ContextConstruction construct = make_context);

}
