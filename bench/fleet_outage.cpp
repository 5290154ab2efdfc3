// A fleet of clients meets an outage: every client's page fails within the
// same second (a service restarting behind its load balancer answers 503
// with nothing to show), the service stays down, then serves again. Each
// client follows the core's own rules, as the error page of a real window
// does: FailureCount counts its failures in a row, and retry_delay() draws
// its wait within the step. A try that reaches the service once it is back
// loads the page, and that client asks nothing more.
//
//     mirtelo_fleet_outage [--clients N] [--outage SECONDS] [--seed N]
//
// Prints the requests per second that the service sees, peak and average,
// during the outage and in the first minute after it returns, for the rule
// as it was (every client waiting the same: each step's longest delay, the
// plain doubling from 3 s to a minute) beside the drawn waits. The failing
// loads themselves, the whole fleet in its first second, are the outage's
// own doing and are not counted.

#include "back_off.hpp"
#include "error_page.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mirtelo;
using std::chrono::milliseconds;

constexpr char const* PAGE = "https://service.example/login?desktop=1";
constexpr milliseconds SECOND { 1000 };
constexpr milliseconds AFTER_RETURN { 60000 };

enum class Rule {
    // The same wait for every client: the step's longest.
    Plain,
    // Each client's wait drawn within the step.
    Drawn,
};

struct Figures {
    // Requests in each second from the first failures on.
    std::vector<std::uint64_t> per_second;
    // Requests after the first minute back (none while every wait is
    // within a minute).
    std::uint64_t later { 0 };
    std::uint64_t requests { 0 };
    // From the service's return to each client's page.
    milliseconds waited_back { 0 };
    milliseconds longest_back { 0 };
};

Figures simulate(Rule rule, std::uint32_t clients, milliseconds outage, std::uint32_t seed)
{
    std::mt19937 source(seed);
    Figures figures;
    auto const horizon = outage + AFTER_RETURN;
    figures.per_second.assign(static_cast<std::size_t>(horizon / SECOND), 0);
    std::string const page(PAGE);
    for (std::uint32_t client = 0; client < clients; ++client) {
        FailureCount failures;
        // Where within the first second this client failed.
        milliseconds now { static_cast<milliseconds::rep>((std::uint64_t { source() } * 1000) >> 32) };
        for (;;) {
            auto const count = failures.failed(ErrorPageKind::HttpError, page);
            now += rule == Rule::Plain ? retry_step(count).longest : retry_delay(count, source());
            ++figures.requests;
            if (now < horizon)
                ++figures.per_second[static_cast<std::size_t>(now / SECOND)];
            else
                ++figures.later;
            if (now >= outage) {
                figures.waited_back += now - outage;
                figures.longest_back = std::max(figures.longest_back, now - outage);
                break;
            }
        }
    }
    return figures;
}

struct Window {
    std::uint64_t peak { 0 };
    double average { 0 };
    double ratio() const { return average > 0 ? double(peak) / average : 0; }
};

// Seconds [from, to) of the figures.
Window window(Figures const& figures, milliseconds from, milliseconds to)
{
    auto const first = static_cast<std::size_t>(from / SECOND);
    auto const last = static_cast<std::size_t>(to / SECOND);
    Window result;
    std::uint64_t total = 0;
    for (auto i = first; i < last; ++i) {
        result.peak = std::max(result.peak, figures.per_second[i]);
        total += figures.per_second[i];
    }
    result.average = double(total) / double(last - first);
    return result;
}

void print_window(Window const& w) { std::printf(" %8llu %8.0f %6.2f |", static_cast<unsigned long long>(w.peak), w.average, w.ratio()); }

unsigned long parse(char const* text, char const* what)
{
    char* end = nullptr;
    auto const value = std::strtoul(text ? text : "", &end, 10);
    if (!text || *end || value == 0) {
        std::fprintf(stderr, "mirtelo_fleet_outage: %s needs a positive whole number\n", what);
        std::exit(2);
    }
    return value;
}

}

int main(int argc, char** argv)
{
    std::uint32_t clients = 100000;
    std::uint32_t outage_seconds = 300;
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        char const* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(argv[i], "--clients"))
            clients = static_cast<std::uint32_t>(parse(value, "--clients"));
        else if (!std::strcmp(argv[i], "--outage"))
            outage_seconds = static_cast<std::uint32_t>(parse(value, "--outage"));
        else if (!std::strcmp(argv[i], "--seed"))
            seed = static_cast<std::uint32_t>(parse(value, "--seed"));
        else {
            std::fprintf(stderr, "usage: mirtelo_fleet_outage [--clients N] [--outage SECONDS] [--seed N]\n");
            return 2;
        }
        ++i;
    }
    milliseconds const outage { std::uint64_t { outage_seconds } * 1000 };
    // The first minute of an outage holds the first tries of the whole
    // fleet, which every rule that tries again within seconds puts there;
    // the rest of it is where a fleet that came back together would come
    // back in waves.
    milliseconds const first_minute = std::min(outage, milliseconds { 60000 });

    std::printf("%u clients fail within one second; the service answers 503 for %u s, then serves again.\n", clients,
        outage_seconds);
    std::printf("Requests per second that the service sees (the failing loads themselves not counted):\n\n");
    std::printf("%-34s|%-26s|%-26s|%-26s| tries of | back after the\n", "", " the outage",
        " the outage after 60 s", " the first minute back");
    std::printf("%-34s|%s|%s|%s| a client | return: mean, last\n", "rule", "     peak  average  ratio ",
        "     peak  average  ratio ", "     peak  average  ratio ");
    struct Row {
        Rule rule;
        char const* name;
    };
    for (auto const& [rule, name] : { Row { Rule::Plain, "every client the same (3 s..60 s)" },
             Row { Rule::Drawn, "each client's own draw" } }) {
        auto const figures = simulate(rule, clients, outage, seed);
        std::printf("%-34s|", name);
        print_window(window(figures, milliseconds { 0 }, outage));
        if (outage > first_minute)
            print_window(window(figures, first_minute, outage));
        else
            std::printf("%26s|", "");
        print_window(window(figures, outage, outage + AFTER_RETURN));
        auto const seconds = [](milliseconds time) { return std::chrono::duration<double>(time).count(); };
        std::printf(" %8.2f | %5.1f s, %5.1f s\n", double(figures.requests) / clients,
            seconds(figures.waited_back) / clients, seconds(figures.longest_back));
        if (figures.later)
            std::printf("  %llu requests came later than a minute after the service returned\n",
                static_cast<unsigned long long>(figures.later));
    }
    std::printf("\nGoal: peak at most 2x the average.\n");
    return 0;
}
