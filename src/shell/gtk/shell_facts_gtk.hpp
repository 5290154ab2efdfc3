#pragma once

// What the core's page-call operations ask of the GTK shell: the window and
// web view as they are now, the monitors, the pointer, the two internal
// toggles, folders and image decoding. Lives on the GTK main thread, owned
// by the page channel of the web view it describes.

#include "operations.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace mirtelo::shell::gtk {

class GtkWebView;

class ShellFactsGtk final : public ShellFacts {
public:
    using DeliverEvent = std::function<void(EventDelivery const&)>;

    // The view must outlive this object. Its window is whatever toplevel
    // holds it at the moment of each call, so a closed window is simply
    // gone. deliver carries events into the page.
    ShellFactsGtk(GtkWebView& view, std::string application_identifier, DeliverEvent deliver);
    ~ShellFactsGtk() override;
    ShellFactsGtk(ShellFactsGtk const&) = delete;
    ShellFactsGtk& operator=(ShellFactsGtk const&) = delete;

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
    GtkWindow* window_labelled(std::string_view label) const;

    GtkWebView& m_view;
    std::string m_application_identifier;
    DeliverEvent m_deliver;
    bool m_devtools_open { false };
    bool m_inspector_connected { false };
};

}
