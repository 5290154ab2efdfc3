// Feeds arbitrary messages through the whole road of a page call: decoding,
// the page's origin kind, the permission check and the operations the core
// runs itself. Traps when a call succeeds that the tables do not allow, when
// a refused page reaches the shell, or when a reply is not JSON.
//
// The first byte picks the calling page; "$KEY" in the rest stands for the
// channel key, which the fuzzer could never guess.

#include "config.hpp"
#include "context.hpp"
#include "operations.hpp"
#include "permissions.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace mirtelo;

namespace {

void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

constexpr std::array<std::uint8_t, 16> KEY { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

AppContext const& context()
{
    static AppContext const built = [] {
        auto config = make_app_config();
        auto package_info = make_package_info(config);
        auto tables = make_permission_tables();
        require(package_info.has_value() && tables.has_value());
        return AppContext {
            .config = std::move(config),
            .package_info = std::move(package_info).value(),
            .default_window_icon = {},
            .assets = AssetStore(std::span<AssetEntry const> {}),
            .permissions = std::move(tables).value(),
            .page_security = make_page_security_settings(),
        };
    }();
    return built;
}

// Answers every question and counts what it is asked to do.
class CountingShell final : public ShellFacts {
public:
    std::vector<std::string> window_labels() const override { return { "main" }; }
    std::optional<WindowFacts> window(std::string_view label) const override
    {
        if (label != "main")
            return std::nullopt;
        WindowFacts facts;
        facts.title = "Mirtelo";
        facts.outer_size = { 1366, 900 };
        return facts;
    }
    std::vector<WebviewFacts> webviews() const override { return { { "main", "main", {}, { 1366, 900 } } }; }
    std::vector<Monitor> monitors() const override { return { { "one", {}, { 1920, 1080 }, {}, { 1920, 1040 }, 1.0, true } }; }
    std::optional<std::pair<double, double>> cursor_position() const override { return std::nullopt; }
    Result<void> toggle_maximize(std::string_view) override
    {
        ++effects;
        return {};
    }
    Result<void> toggle_devtools(std::string_view) override
    {
        ++effects;
        return {};
    }
    void deliver_event(EventDelivery const&) override { ++effects; }
    std::optional<std::string> directory(std::string_view kind) const override
    {
        return kind == "home" ? std::optional<std::string>("/home/fuzz") : std::nullopt;
    }
    std::string shell_version() const override { return "0.1.4"; }

    int effects { 0 };
};

struct Caller {
    PageSource source;
    bool may_succeed;
};

constexpr Caller CALLERS[] = {
    { { "main", "main", "app://localhost/" }, true },
    { { "main", "main", "https://mirtelo.com/login?desktop=1" }, false },
    { { "other", "other", "app://localhost/" }, false },
    { { "main", "main", "app://localhost.evil/" }, false },
    { { "main", "side", "app://localhost/index.html" }, true },
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const& caller = CALLERS[data[0] % std::size(CALLERS)];
    std::string message(reinterpret_cast<char const*>(data + 1), size - 1);
    auto const key_hex = channel_key_hex(KEY);
    for (auto at = message.find("$KEY"); at != std::string::npos; at = message.find("$KEY", at + key_hex.size()))
        message.replace(at, 4, key_hex);

    CountingShell shell;
    PageCallDispatcher dispatcher(context(), shell, KEY, CUSTOM_SCHEME_CONTENT_ORIGIN);
    // Twice, so that a call can meet what the previous one left behind.
    for (int round = 0; round < 2; ++round) {
        auto reply = dispatcher.handle_message(message, caller.source);
        auto const text = format_reply(reply);
        require(!Json::parse(text, nullptr, false).is_discarded());
        if (!caller.may_succeed) {
            require(!reply.outcome.has_value());
            require(shell.effects == 0);
        }
        if (reply.outcome.has_value()) {
            // Only a decoded call to an allowed key of a shell module gets
            // an answer.
            auto call = decode_page_call(message, KEY);
            require(call.has_value() && call->module.has_value());
            PageCaller const page { caller.source.window_label, caller.source.webview_label, OriginKind::Local,
                caller.source.page_url };
            require(decide_page_call(context().permissions, *call->module, call->operation, page).route
                == CallRoute::Operation);
        }
    }
    dispatcher.page_gone(caller.source.webview_label);

    // The input as a page address and as a label pattern.
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::string lower(text);
    for (auto& c : lower)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (page_origin_kind(text, CUSTOM_SCHEME_CONTENT_ORIGIN) == OriginKind::Local) {
        require(lower.starts_with("app://"));
        require(text.substr(6).starts_with("localhost") || text.find("@localhost") != std::string_view::npos);
    }
    if (page_origin_kind(text, MAPPED_HOST_CONTENT_ORIGIN) == OriginKind::Local) {
        require(lower.starts_with("http://") || lower.starts_with("https://"));
        require(lower.find("app.localhost") != std::string::npos);
    }
    if (auto glob = GlobPattern::compile(text)) {
        (void)glob->matches(text);
        (void)glob->matches("main");
    }
    return 0;
}
