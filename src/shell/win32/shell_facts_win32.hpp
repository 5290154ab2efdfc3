#pragma once

// What the core's page-call operations ask of the Win32 shell: the window
// and its web view as they are now, the monitors, the pointer, the two
// internal toggles and the known folders. Lives on the message-loop thread,
// owned by the page channel of the web view it describes.

#include "operations.hpp"

#include <windows.h>

#include <functional>
#include <string>

namespace mirtelo::shell::win32 {

class Win32WebView;

// The system's colour mode for apps (Settings, Personalization, Colours),
// which the system's own apps follow: light unless apps are set to dark.
WindowTheme system_theme();

class ShellFactsWin32 final : public ShellFacts {
public:
    using DeliverEvent = std::function<void(EventDelivery const&)>;

    // The view and its window must outlive this object.
    ShellFactsWin32(Win32WebView& view, HWND window, std::string application_identifier, DeliverEvent deliver);

    std::vector<std::string> window_labels() const override;
    std::optional<WindowFacts> window(std::string_view label) const override;
    std::vector<WebviewFacts> webviews() const override;
    std::vector<Monitor> monitors() const override;
    std::optional<std::pair<double, double>> cursor_position() const override;

    Result<void> toggle_maximize(std::string_view window_label) override;
    Result<void> toggle_devtools(std::string_view webview_label) override;

    void deliver_event(EventDelivery const&) override;

    std::optional<std::string> directory(std::string_view kind) const override;
    std::optional<std::string> current_directory() const override;
    std::string shell_version() const override;

    Result<Image> decode_image(std::span<std::uint8_t const>) const override;
    Result<Image> load_image(std::string_view path) const override;

private:
    Win32WebView& m_view;
    HWND m_window;
    std::string m_application_identifier;
    DeliverEvent m_deliver;
};

}
