#pragma once

// The application main: builds the context on its own thread, prepares the
// shell's builder with the page-load origin guard and hands both to the
// shell. Never returns: the shell ends the process.

#include "context.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace mirtelo {

// The page-load origin guard as app_main sets it on the builder: a page
// outside the allowed origins is given the redirect script at every
// notification.
std::shared_ptr<shell::PageLoadHook const> make_page_load_guard();

// The same decision ahead of the page: a page outside the allowed origins is
// never shown in the window, which goes to the login entry URL instead.
std::shared_ptr<shell::NavigationFilter const> make_navigation_guard();

// Which addresses the user's own clicks open in the desktop's browser
// instead of the window: http and https addresses that the guard refuses.
std::shared_ptr<shell::UserNavigationPolicy const> make_user_navigation_policy();

using ContextConstruction = Result<AppContext> (*)();

// construct is the context construction function; the shipped program
// passes make_context, test programs pass their own.
[[noreturn]] void app_main(ContextConstruction construct = make_context);

}
