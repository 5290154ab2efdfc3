#include "lib.hpp"

#include "config.hpp"
#include "guard.hpp"
#include "runtime/fatal.hpp"
#include "runtime/thread.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo {

// The page-load origin guard: a page outside the allowed origins replaces
// itself with the login entry URL. It keeps no state and ignores the
// script's outcome; the next notification is judged afresh.
std::shared_ptr<shell::PageLoadHook const> make_page_load_guard()
{
    return std::make_shared<shell::PageLoadHook const>([](shell::WebView& view, shell::PageLoadPayload const& payload) {
        if (!is_allowed_page_url(payload.url))
            view.evaluate_script(redirect_script());
    });
}

// A script reaches a page only between its notifications, so a page that
// never finishes loading, or keeps its thread busy, would stay. The shell
// asks this before the page commits and loads the answer itself.
std::shared_ptr<shell::NavigationFilter const> make_navigation_guard()
{
    return std::make_shared<shell::NavigationFilter const>([](std::string_view url) -> std::optional<std::string> {
        if (is_allowed_page_url(url))
            return std::nullopt;
        return service_identity().login_entry_url;
    });
}

// Only what the user opened leaves the window for the browser, and only an
// http, https or mailto address that the window itself would refuse.
std::shared_ptr<shell::UserNavigationPolicy const> make_user_navigation_policy()
{
    return std::make_shared<shell::UserNavigationPolicy const>(answer_user_navigation);
}

void app_main(ContextConstruction construct)
{
    auto builder = shell::Builder::with_defaults();
    builder.on_page_load(make_page_load_guard());
    builder.on_navigation(make_navigation_guard());
    builder.on_user_navigation(make_user_navigation_policy());

    // The context is built on a thread of its own with an 8 MiB stack; the
    // main thread keeps the executable's default stack.
    std::optional<AppContext> context;
    runtime::run_on_named_thread(runtime::CONTEXT_THREAD_NAME, runtime::CONTEXT_THREAD_STACK_SIZE, [&] {
        auto built = construct();
        if (!built)
            runtime::fatal(built.error().message);
        context.emplace(std::move(built).value());
    });

    auto error = std::move(builder).run(std::move(*context));
    runtime::fatal("erro ao iniciar Mirtelo: " + error.message);
}

}
