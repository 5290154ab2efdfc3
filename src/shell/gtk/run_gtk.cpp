#include "activation_gtk.hpp"
#include "color_scheme_gtk.hpp"
#include "engine_module.hpp"
#include "first_frame.hpp"
#include "single_instance.hpp"

#include "runtime/fatal.hpp"
#include "runtime/thread.hpp"

#include <cstdlib>

namespace mirtelo::shell {

Error Builder::run(AppContext context) &&
{
    // A later launch on the same profile hands over before it opens the
    // display or starts an engine. GDK reads the launcher's startup id (and
    // clears it) only later, in gtk_init; a launch that hands over passes it
    // (or its Wayland activation token) on to the running client instead.
    std::string const launch_token = gtk::take_launch_token();
    auto profile = gtk::profile_folders(context.config.identity.identifier);
    // Private before anything is written there: the engine's cache holds
    // the service's pages, and its files are made with the user's umask.
    if (auto made = gtk::make_profile_private(profile); !made)
        return made.error();
    auto owner = gtk::ProfileOwner::claim(profile.data, context.config.identity.identifier, launch_token);
    if (!owner)
        return owner.error();
    if (!*owner)
        std::exit(0);

    if (auto opened = gtk::open_display(context.config.identity.identifier); !opened)
        return opened.error();
    gtk::adopt_launch_token(launch_token);
    // Asked now, without waiting, so that the desktop's light or dark
    // preference is known by the time the service's first page loads; the
    // first frame never waits for it.
    auto color_scheme = gtk::ColorSchemeFollower::start();

    // The window's first frame needs nothing of the engine; the engine's
    // libraries are loaded only once that frame is on screen.
    auto frame = gtk::show_first_frame(context);
    if (!frame)
        runtime::fatal("Failed to setup app: " + frame.error().message);
    auto engine = gtk::load_engine_module();
    if (!engine)
        runtime::fatal("Failed to setup app: " + engine.error().message);
    auto app = engine->start(gtk::EngineStart {
        .context = std::move(context),
        .page_call_key = m_page_call_key,
        .page_load_hook = std::move(m_page_load_hook),
        .navigation_filter = std::move(m_navigation_filter),
        .user_navigation_policy = std::move(m_user_navigation_policy),
        .frame = std::move(*frame),
        .color_scheme = std::move(color_scheme),
        .thread_name = runtime::current_thread_name(),
    });
    if (!app)
        runtime::fatal("Failed to setup app: " + app.error().message);

    (*owner)->listen([shell = app->get()](std::string const& launch_id) {
        auto* window = shell->main_window();
        if (window)
            gtk::bring_forward(window, launch_id);
    });

    int const exit_code = (*app)->run_event_loop();
    // The engine's processes end with ours; tearing the views down first
    // would only delay the exit the user asked for.
    std::exit(exit_code);
}

}
