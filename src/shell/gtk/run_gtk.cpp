#include "activation_gtk.hpp"
#include "gtk_app.hpp"
#include "single_instance.hpp"

#include "runtime/fatal.hpp"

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
    auto owner = gtk::ProfileOwner::claim(profile.data, context.config.identity.identifier, launch_token);
    if (!owner)
        return owner.error();
    if (!*owner)
        std::exit(0);

    auto app = gtk::GtkApp::create(std::move(context), m_page_call_key, std::move(m_page_load_hook),
        std::move(m_navigation_filter),
        std::move(m_external_link_policy));
    if (!app)
        return app.error();
    gtk::adopt_launch_token(launch_token);

    if (auto created = (*app)->create_windows(); !created)
        runtime::fatal("Failed to setup app: " + created.error().message);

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
