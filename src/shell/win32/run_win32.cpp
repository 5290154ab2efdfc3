#include "win32_app.hpp"

#include "runtime/fatal.hpp"

#include <cstdlib>

namespace mirtelo::shell {

Error Builder::run(AppContext context) &&
{
    auto app = win32::Win32App::create(std::move(context), m_page_call_key, std::move(m_page_load_hook),
        std::move(m_navigation_filter), std::move(m_external_link_policy));
    if (!app)
        return app.error();

    if (auto created = (*app)->create_windows(); !created)
        runtime::fatal("Failed to setup app: " + created.error().message);

    int const exit_code = (*app)->run_event_loop();
    std::exit(exit_code);
}

}
