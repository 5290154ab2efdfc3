#include "assets.hpp"
#include "config.hpp"
#include "guard.hpp"
#include "ipc.hpp"
#include "permissions.hpp"

#include <benchmark/benchmark.h>

#include <array>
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

namespace {

PermissionTables const& tables()
{
    static PermissionTables const built = make_permission_tables().value();
    return built;
}

// Every page call is checked: the start page asking an allowed question...
void permission_allowed(benchmark::State& state)
{
    PageCaller const caller { "main", "main", OriginKind::Local, {} };
    for (auto _ : state) {
        auto check = check_permission(tables(), { "window", "inner_size" }, caller);
        benchmark::DoNotOptimize(check);
    }
}

// ...and a service page asking the same, which is refused.
void permission_refused(benchmark::State& state)
{
    PageCaller const caller { "main", "main", OriginKind::Remote, "https://mirtelo.com/app" };
    for (auto _ : state) {
        auto check = check_permission(tables(), { "window", "inner_size" }, caller);
        benchmark::DoNotOptimize(check);
    }
}

void request_path_mapping(benchmark::State& state)
{
    for (auto _ : state) {
        auto key = request_path_to_key("/assets/%6Cogo.png/");
        benchmark::DoNotOptimize(key);
    }
}

// A lookup against its floor: the plain decode of the same stored bytes.
void asset_lookup(benchmark::State& state, char const* key)
{
    auto store = AssetStore::built_in();
    for (auto _ : state) {
        auto content = store.get(key);
        benchmark::DoNotOptimize(content);
    }
}

void brotli_floor(benchmark::State& state, char const* key)
{
    auto stored = AssetStore::built_in().find(key)->stored;
    for (auto _ : state) {
        auto content = brotli_decode(stored);
        benchmark::DoNotOptimize(content);
    }
}

void page_call_decode(benchmark::State& state)
{
    std::array<std::uint8_t, CHANNEL_KEY_BYTES> key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 17);
    std::string const message = R"({"key":")" + channel_key_hex(key)
        + R"(","id":42,"module":"window","operation":"inner_size","args":{"label":"main"}})";
    for (auto _ : state) {
        auto call = decode_page_call(message, key);
        benchmark::DoNotOptimize(call);
    }
}

}

BENCHMARK(permission_allowed);
BENCHMARK(permission_refused);
BENCHMARK(request_path_mapping);
BENCHMARK_CAPTURE(asset_lookup, index_html, "/index.html");
BENCHMARK_CAPTURE(brotli_floor, index_html, "/index.html");
BENCHMARK_CAPTURE(asset_lookup, logo_png, "/logo.png");
BENCHMARK_CAPTURE(brotli_floor, logo_png, "/logo.png");
BENCHMARK(page_call_decode);
