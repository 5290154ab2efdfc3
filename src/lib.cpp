#include "lib.hpp"

#include "guard.hpp"
#include "runtime/fatal.hpp"
#include "runtime/thread.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <optional>

namespace mirtelo {

namespace {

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

}

void app_main(ContextConstruction construct)
{
    auto builder = shell::Builder::with_defaults();
    builder.on_page_load(make_page_load_guard());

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
