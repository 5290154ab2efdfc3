/*
 * Starts each default builder with a freshly drawn random page-call key, then lets chained calls
 * set its shared hooks and policies, a later call replacing the earlier value.
 */
#include "shell.hpp"

#include "runtime/fatal.hpp"
#include "runtime/random.hpp"

namespace mirtelo::shell {

Builder Builder::with_defaults()
{
    Builder builder;
    // A failed draw is fatal, so no builder leaves here with an unfilled key.
    if (auto filled = runtime::fill_random(builder.m_page_call_key); !filled)
        runtime::fatal("cannot draw the page-call key: " + filled.error().message);
    return builder;
}

Builder& Builder::on_page_load(std::shared_ptr<PageLoadHook const> hook)
{
    m_page_load_hook = std::move(hook);
    return *this;
}

Builder& Builder::on_navigation(std::shared_ptr<NavigationFilter const> filter)
{
    m_navigation_filter = std::move(filter);
    return *this;
}

Builder& Builder::on_user_navigation(std::shared_ptr<UserNavigationPolicy const> policy)
{
    m_user_navigation_policy = std::move(policy);
    return *this;
}

}
