#pragma once

// The compiled-in description of the client: who it is, the one window it
// opens and how that window looks and behaves, where its built-in content
// comes from. Built once per process by the context construction function
// and never changed afterwards.

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre_release;
    std::string build_metadata;

    bool operator==(SemanticVersion const&) const = default;
};

// Three decimal numbers without leading zeros, then an optional "-"
// pre-release and an optional "+" build metadata, each made of non-empty
// dot-separated identifiers of ASCII letters, digits and "-".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Everything the client derives from the service host. Derived here and
// nowhere else in the program.
struct ServiceIdentity {
    std::string host;
    std::string origin;                 // https://<host>
    std::string login_entry_url;        // <origin>/login?desktop=1
    std::string development_address;    // <origin>/login
    std::string application_identifier; // labels reversed + ".desktop"
};

// A lower-case host name without port: labels of a-z, 0-9 and inner "-",
// 1 to 63 bytes each, 253 in all, the last one holding a letter.
Result<ServiceIdentity> derive_service_identity(std::string_view host);

// The identity of the configured build; the host was checked at configure
// time, so this cannot fail.
ServiceIdentity const& service_identity();

struct Color {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };
    std::uint8_t alpha { 255 };

    bool operator==(Color const&) const = default;
};

struct LogicalSize {
    double width { 0 };
    double height { 0 };

    bool operator==(LogicalSize const&) const = default;
};

struct LogicalPosition {
    double x { 0 };
    double y { 0 };
};

enum class Theme { FollowSystem, Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct WindowRecord {
    // Identity and geometry.
    std::string label;
    std::string start_address;
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::optional<LogicalPosition> position;
    bool centered { false };
    bool maximized { false };
    Color background_color;

    // Window behaviour.
    bool create_at_start { true };
    bool visible { true };
    bool focus_on_create { true };
    bool focusable { true };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool decorations { true };
    bool shadow { true };
    bool fullscreen { false };
    bool transparent { false };
    bool always_on_top { false };
    bool always_on_bottom { false };
    bool visible_on_all_workspaces { false };
    bool content_protected { false };
    bool skip_taskbar { false };
    std::optional<std::string> parent;
    Theme theme { Theme::FollowSystem };
    bool window_effects { false };
    bool prevent_overflow { false };
    std::optional<std::string> window_class_name;

    // Web view behaviour.
    bool incognito { false };
    std::optional<std::string> data_directory;
    bool use_https_scheme { false };
    bool scripts_enabled { true };
    bool zoom_hotkeys_enabled { false };
    bool drag_drop_enabled { true };
    bool browser_extensions_enabled { false };
    bool general_autofill_enabled { true };
    std::optional<bool> devtools;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> background_throttling;
    ScrollBarStyle scroll_bar_style { ScrollBarStyle::Default };

    // Values that only other desktop and mobile systems read.
    TitleBarStyle title_bar_style { TitleBarStyle::Visible };
    std::optional<LogicalPosition> traffic_light_position;
    std::optional<std::string> tabbing_identifier;
    bool hidden_title { false };
    bool accept_first_mouse { false };
    bool input_accessory_view_hidden { false };
    std::optional<std::string> data_store_identifier;
    std::optional<std::string> activity_name;
    bool allow_link_preview { true };
};

struct Identity {
    std::string product_name;
    std::string main_executable_name;
    std::string version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct BuildSettings {
    std::string development_address;
    // A folder, relative to the configuration's own folder; its files are
    // compiled into the asset table, so only its kind matters at run time.
    std::string frontend_source;
    bool frontend_source_is_folder { true };
};

struct DiskImageLayout {
    LogicalSize window_size;
    LogicalPosition app_position;
    LogicalPosition applications_folder_position;
};

struct PackagingSettings {
    std::vector<std::string> icon_files;
    std::string minimum_macos_version;
    std::string minimum_ios_version;
    std::string rpm_release;
    unsigned android_min_sdk { 0 };
    DiskImageLayout disk_image;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowRecord> windows;
    BuildSettings build;
    PackagingSettings packaging;
    bool tray_icon { false };
    bool global_page_interface { false };
};

// 32 x 32 pixels, four bytes a pixel (red, green, blue, alpha, straight
// alpha), rows from the top. The bytes are constant data of the executable.
struct WindowIcon {
    std::span<std::uint8_t const> rgba;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

AppConfig make_app_config();
Result<PackageInfo> make_package_info(AppConfig const&);
WindowIcon default_window_icon();

// The start address resolved against the built-in content origin (no
// trailing "/"): exactly "index.html" is the origin's root, any other
// relative path is joined to it.
std::string resolve_start_address(std::string_view start_address, std::string_view origin);

// The shell's label for the only window the client opens.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The shell's protocol labels. The built-in content is served under the
// scheme of the first label (or its host "<label>.localhost" where a custom
// scheme is not available); the local-file asset protocol is never enabled,
// yet its origins stay named so that the page-load guard lists them exactly.
inline constexpr std::string_view BUILT_IN_CONTENT_PROTOCOL = "app";
inline constexpr std::string_view FILE_ASSET_PROTOCOL = "appfile";

}
