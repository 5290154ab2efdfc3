/*
 * Turns compiled-in constants into the client's window, build and packaging records, and holds the
 * strict version and host parsers they depend on. make_app_config takes its host-derived strings
 * from service_identity, which runs derive_service_identity once and keeps the result for the life
 * of the process. make_package_info needs that finished config, because it parses the version text
 * stored there. Both parsers stop at the first broken rule and return an error that quotes the
 * whole input.
 */
#include "config.hpp"

#include "build_settings.hpp"

#include <algorithm>
#include <charconv>

namespace mirtelo {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_alpha(char c) { return is_ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> parse_version_number(std::string_view text)
{
    // The empty check is needed because std::all_of is true for an empty range.
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit))
        return std::nullopt;
    // "0" passes, "01" does not.
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number above 18446744073709551615 as out of range, so an oversized
    // version part is refused instead of wrapping.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-]. Numeric
// identifiers of a pre-release may not carry leading zeros; those of build
// metadata may.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, doubled or trailing dot. For "a." the next start equals the text
        // size, which substr accepts and answers with an empty part.
        if (part.empty())
            return false;
        bool numeric = true;
        for (char c : part) {
            if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != '-')
                return false;
            numeric = numeric && is_ascii_digit(c);
        }
        // With the flag set, "01" is refused, while "0" and "01a" pass: one letter or "-" makes
        // the identifier non-numeric.
        if (numeric_without_leading_zero && numeric && part.size() > 1 && part.front() == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

Error version_error(std::string_view text, std::string_view why)
{
    return make_error("invalid version \"" + std::string(text) + "\": " + std::string(why));
}

}

Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    auto core = text;
    // The "+" must be split off before looking for "-", since build metadata may itself hold a
    // "-": "1.0.0+a-b" has no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(core.substr(plus + 1));
        if (!valid_identifiers(version.build_metadata, false))
            return version_error(text, "bad build metadata after \"+\"");
        core = core.substr(0, plus);
    }
    // Only the first "-" separates, so "1.0.0-a-b" gives the pre-release "a-b".
    if (auto minus = core.find('-'); minus != std::string_view::npos) {
        version.pre_release = std::string(core.substr(minus + 1));
        if (!valid_identifiers(version.pre_release, true))
            return version_error(text, "bad pre-release after \"-\"");
        core = core.substr(0, minus);
    }

    std::uint64_t* const fields[] = { &version.major, &version.minor, &version.patch };
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = core.find('.', start);
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return version_error(text, "expected three numbers separated by \".\"");
        auto number = parse_version_number(core.substr(start, last ? std::string_view::npos : dot - start));
        if (!number)
            return version_error(text, "each of major, minor and patch must be a decimal number without leading zeros");
        *fields[i] = *number;
        // After the third number dot is npos and this wraps to 0, which is harmless because the
        // loop ends there.
        start = dot + 1;
    }
    return version;
}

Result<ServiceIdentity> derive_service_identity(std::string_view host)
{
    auto fail = [&](std::string_view why) {
        return make_error("invalid service host \"" + std::string(host) + "\": " + std::string(why));
    };
    if (host.empty() || host.size() > 253)
        return fail("must be 1 to 253 characters");

    // These are views into host, not copies, so they are valid only while the caller's text is.
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (auto label : labels) {
        // An empty label means a leading, doubled or trailing dot, so "example.com." is refused
        // too.
        if (label.empty() || label.size() > 63)
            return fail("each label must be 1 to 63 characters");
        for (char c : label) {
            // Upper case is refused, not folded, so the host goes into the derived strings exactly
            // as given.
            if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-')
                return fail("only lower-case letters, digits, \"-\" and \".\" are allowed (no port, no path)");
        }
        if (label.front() == '-' || label.back() == '-')
            return fail("a label may not begin or end with \"-\"");
    }
    if (std::none_of(labels.back().begin(), labels.back().end(), is_ascii_lower))
        return fail("must be a host name, not an address");

    ServiceIdentity identity;
    identity.host = std::string(host);
    identity.origin = "https://" + identity.host;
    identity.login_entry_url = identity.origin + "/login?desktop=1";
    identity.development_address = identity.origin + "/login";
    // Labels are joined from last to first, each followed by a dot: "app.example.com" becomes
    // "com.example.app." and then "com.example.app.desktop".
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        identity.application_identifier += *it;
        identity.application_identifier += '.';
    }
    identity.application_identifier += "desktop";
    return identity;
}

ServiceIdentity const& service_identity()
{
    // Initialised on the first call, once even with several threads, so the returned reference
    // stays valid for later callers.
    static ServiceIdentity const identity = derive_service_identity(build::SERVICE_HOST).value();
    return identity;
}

std::string resolve_start_address(std::string_view start_address, std::string_view origin)
{
    std::string url(origin);
    url += '/';
    if (start_address == "index.html")
        return url;
    // Leading slashes go because one was already added: "/a/b" and "a/b" both give "<origin>/a/b".
    // An empty address also yields the root, but "/index.html" keeps its file name.
    while (!start_address.empty() && start_address.front() == '/')
        start_address.remove_prefix(1);
    url += start_address;
    return url;
}

AppConfig make_app_config()
{
    auto const& service = service_identity();

    WindowRecord main;
    main.label = std::string(MAIN_WINDOW_LABEL);
    main.start_address = "index.html";
    main.title = std::string(build::PRODUCT_NAME);
    main.inner_size = { 1366, 900 };
    main.min_inner_size = LogicalSize { 1024, 700 };
    main.maximized = true;
    main.background_color = { 7, 11, 20, 255 };

    AppConfig config;
    config.identity = {
        .product_name = std::string(build::PRODUCT_NAME),
        .main_executable_name = std::string(build::EXECUTABLE_NAME),
        .version = std::string(build::VERSION),
        .identifier = service.application_identifier,
    };
    // The record is moved from here, so its fields must be set above this point.
    config.windows.push_back(std::move(main));
    config.build = {
        .development_address = service.development_address,
        .frontend_source = "../ui",
        .frontend_source_is_folder = true,
    };
    config.packaging = {
        .icon_files = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" },
        .minimum_macos_version = "10.13",
        .minimum_ios_version = "14.0",
        .rpm_release = "1",
        .android_min_sdk = 24,
        .disk_image = { .window_size = { 660, 400 }, .app_position = { 180, 170 }, .applications_folder_position = { 480, 170 } },
    };
    return config;
}

Result<PackageInfo> make_package_info(AppConfig const& config)
{
    auto version = parse_semantic_version(config.identity.version);
    if (!version)
        return version.error();
    // The config holds no separate author or description, so the product name fills both.
    return PackageInfo {
        .name = config.identity.product_name,
        .version = std::move(version).value(),
        .authors = config.identity.product_name,
        .description = config.identity.product_name,
        .package_name = std::string(build::PACKAGE_NAME),
    };
}

}
