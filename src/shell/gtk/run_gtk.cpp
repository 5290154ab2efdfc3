#include "gtk_app.hpp"

#include "runtime/fatal.hpp"

#include <cstdlib>

namespace mirtelo::shell {

Error Builder::run(AppContext context) &&
{
    auto app = gtk::GtkApp::create(std::move(context), m_page_call_key, std::move(m_page_load_hook),
        std::move(m_navigation_filter),
        std::move(m_external_link_policy));
    if (!app)
        return app.error();

    if (auto created = (*app)->create_windows(); !created)
        runtime::fatal("Failed to setup app: " + created.error().message);

    int const exit_code = (*app)->run_event_loop();
    // The engine's processes end with ours; tearing the views down first
    // would only delay the exit the user asked for.
    std::exit(exit_code);
}

}
