#include "config.hpp"
#include "guard.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace mirtelo;

namespace {

// The decision runs at every page-load notification, twice a page.
void run_decision(benchmark::State& state, std::string const& url)
{
    for (auto _ : state) {
        std::string_view view = url;
        benchmark::DoNotOptimize(view);
        bool allowed = is_allowed_page_url(view);
        benchmark::DoNotOptimize(allowed);
    }
}

// Admitted by the first entry: the common case once the user is signed in.
void guard_admitted_service_page(benchmark::State& state)
{
    run_decision(state, service_identity().login_entry_url);
}

// Admitted by the last entry: the built-in start page on this platform.
void guard_admitted_start_page(benchmark::State& state)
{
    run_decision(state, "app://localhost/");
}

// Sent away after all eleven comparisons, with a look-alike host that
// shares the service host's prefix and a long path.
void guard_redirected_page(benchmark::State& state)
{
    run_decision(state, "https://" + service_identity().host + ".evil.example/some/longer/path?with=query#and-fragment");
}

// Sent away with credentials in front of the service host.
void guard_redirected_credentials(benchmark::State& state)
{
    run_decision(state, "https://user:password@" + service_identity().host + "/login?desktop=1");
}

}

BENCHMARK(guard_admitted_service_page);
BENCHMARK(guard_admitted_start_page);
BENCHMARK(guard_redirected_page);
BENCHMARK(guard_redirected_credentials);
