/*
 * Builds the application from the hand-over, gives it the color scheme follower and only then
 * starts the windows.
 */
#include "engine_module.hpp"

#include "gtk_app.hpp"
#include "runtime/thread.hpp"

namespace mirtelo::shell::gtk {

Result<std::unique_ptr<EngineApp>> start_engine_module(EngineStart&& start)
{
    if (!start.thread_name.empty())
        runtime::set_current_thread_name(start.thread_name);
    auto app = GtkApp::adopt(std::move(start.context), start.page_call_key, std::move(start.page_load_hook),
        std::move(start.navigation_filter), std::move(start.user_navigation_policy));
    app->follow_color_scheme(std::move(start.color_scheme));
    // On an error `app` is destroyed on return, so the caller gets the error and no half-started
    // application.
    if (auto started = app->start_windows(std::move(start.frame)); !started)
        return started.error();
    return std::unique_ptr<EngineApp>(std::move(app));
}

}
