/*
 * Takes the application from the claim on its profile to the process's exit code: errors in
 * claiming or in building the app return to the caller, a failure to create the windows is fatal,
 * and a finished event loop ends the process here.
 */
#include "single_instance_win32.hpp"
#include "win32_app.hpp"

#include "runtime/fatal.hpp"

#include <cstdlib>

namespace mirtelo::shell {

Error Builder::run(AppContext context) &&
{
    // A later launch on the same profile hands over before it makes a
    // window or starts an engine.
    auto const& identifier = context.config.identity.identifier;
    auto owner = win32::ProfileOwner::claim(win32::profile_folder(identifier), identifier);
    if (!owner)
        return owner.error();
    // No error but no owner either: this launch has nothing more to do and ends as a success.
    if (!*owner)
        std::exit(0);

    // The context is moved away here, so identifier, a reference into it, must not be used from
    // this point on.
    auto app = win32::Win32App::create(std::move(context), m_page_call_key, std::move(m_page_load_hook),
        std::move(m_navigation_filter), std::move(m_user_navigation_policy));
    if (!app)
        return app.error();

    if (auto created = (*app)->create_windows(); !created)
        runtime::fatal("Failed to setup app: " + created.error().message);

    (*owner)->on_launch([shell = app->get()] { win32::bring_to_front(shell->main_window()); });
    (*owner)->on_close([shell = app->get()] {
        if (HWND window = shell->main_window(); IsWindow(window))
            PostMessageW(window, WM_CLOSE, 0, 0);
    });

    int const exit_code = (*app)->run_event_loop();
    std::exit(exit_code);
}

}
