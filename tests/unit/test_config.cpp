/*
 * Checks the values the program is configured with and the parsers that derive them. Versions and
 * service hosts go through table tests in which each case is either accepted with exact results or
 * refused with an error. The configuration tests then compare the finished records field by field,
 * including the identity derived from the host. The last two tests cover the window icon's pixels
 * and the joining of a start address to an origin.
 */
#include "config.hpp"
#include "context.hpp"

#include <gtest/gtest.h>

using namespace mirtelo;

namespace {

struct VersionCase {
    char const* text;
    bool valid;
    // Read only for valid cases, so refused ones leave it at its default.
    SemanticVersion expected {};
};

class SemanticVersionParsing : public testing::TestWithParam<VersionCase> { };

TEST_P(SemanticVersionParsing, ParsesOrRefuses)
{
    auto const& c = GetParam();
    auto parsed = parse_semantic_version(c.text);
    // This has to stop the test on a mismatch, because the lines below read the value or the error
    // according to what the case expects.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid)
        EXPECT_EQ(parsed.value(), c.expected) << c.text;
    else
        EXPECT_NE(parsed.error().message.find(c.text), std::string::npos) << parsed.error().message;
}

// The numbers must fit in 64 bits: 18446744073709551615 is the largest accepted, and one more is
// refused rather than wrapped. Leading zeros are refused in the three numbers and in numeric
// pre-release parts, so "-01" fails, but build metadata allows them, so "+001" passes. The first
// hyphen after the numbers opens the pre-release part and later ones belong to it, as in
// "x-y-z.--". Surrounding spaces are not trimmed.
INSTANTIATE_TEST_SUITE_P(Table, SemanticVersionParsing, testing::Values(
    VersionCase { "0.1.4", true, { 0, 1, 4, "", "" } },
    VersionCase { "10.20.30", true, { 10, 20, 30, "", "" } },
    VersionCase { "1.0.0-alpha", true, { 1, 0, 0, "alpha", "" } },
    VersionCase { "1.0.0-alpha.1", true, { 1, 0, 0, "alpha.1", "" } },
    VersionCase { "1.0.0-0.3.7", true, { 1, 0, 0, "0.3.7", "" } },
    VersionCase { "1.0.0-x-y-z.--", true, { 1, 0, 0, "x-y-z.--", "" } },
    VersionCase { "1.0.0+20130313144700", true, { 1, 0, 0, "", "20130313144700" } },
    VersionCase { "1.0.0-beta+exp.sha.5114f85", true, { 1, 0, 0, "beta", "exp.sha.5114f85" } },
    VersionCase { "1.0.0+001", true, { 1, 0, 0, "", "001" } },
    VersionCase { "1.2.3+build-1-2", true, { 1, 2, 3, "", "build-1-2" } },
    VersionCase { "18446744073709551615.0.0", true, { 18446744073709551615ull, 0, 0, "", "" } },
    VersionCase { "", false },
    VersionCase { "1", false },
    VersionCase { "1.2", false },
    VersionCase { "1.2.3.4", false },
    VersionCase { "01.2.3", false },
    VersionCase { "1.02.3", false },
    VersionCase { "1.2.03", false },
    VersionCase { "v1.2.3", false },
    VersionCase { " 1.2.3", false },
    VersionCase { "1.2.3 ", false },
    VersionCase { "1..3", false },
    VersionCase { "1.2.", false },
    VersionCase { "-1.2.3", false },
    VersionCase { "1.2.3-", false },
    VersionCase { "1.2.3+", false },
    VersionCase { "1.2.3-01", false },
    VersionCase { "1.2.3-alpha..1", false },
    VersionCase { "1.2.3-alpha_1", false },
    VersionCase { "1.2.3+a+b", false },
    VersionCase { "1.2.3-é", false },
    VersionCase { "18446744073709551616.0.0", false },
    VersionCase { "0x1.2.3", false }));

struct HostCase {
    char const* host;
    char const* identifier; // nullptr: refused
};

class ServiceIdentityDerivation : public testing::TestWithParam<HostCase> { };

TEST_P(ServiceIdentityDerivation, DerivesOrRefuses)
{
    auto const& c = GetParam();
    auto identity = derive_service_identity(c.host);
    ASSERT_EQ(identity.has_value(), c.identifier != nullptr) << c.host;
    // A refused host has no identity to read, so the case ends here once the error is known to
    // carry a message.
    if (!c.identifier) {
        EXPECT_FALSE(identity.error().message.empty());
        return;
    }
    std::string host = c.host;
    EXPECT_EQ(identity->application_identifier, c.identifier);
    EXPECT_EQ(identity->origin, "https://" + host);
    EXPECT_EQ(identity->login_entry_url, "https://" + host + "/login?desktop=1");
    EXPECT_EQ(identity->development_address, "https://" + host + "/login");
}

// The identifier is the host's labels in reverse order with "desktop" appended:
// "app.mirtelo.com.br" gives "br.com.mirtelo.app.desktop". The input must be a bare lowercase host
// name, so a scheme, port, path, user part or trailing dot is refused, and uppercase is not
// folded. Hyphens may stand inside a label but not at its edges. IP addresses are refused, and an
// international name passes only in its "xn--" form.
INSTANTIATE_TEST_SUITE_P(Table, ServiceIdentityDerivation, testing::Values(
    HostCase { "mirtelo.com", "com.mirtelo.desktop" },
    HostCase { "app.mirtelo.com.br", "br.com.mirtelo.app.desktop" },
    HostCase { "localhost", "localhost.desktop" },
    HostCase { "x-1.example", "example.x-1.desktop" },
    HostCase { "a1.b2", "b2.a1.desktop" },
    HostCase { "", nullptr },
    HostCase { "Mirtelo.com", nullptr },
    HostCase { "mirtelo.com:443", nullptr },
    HostCase { "mirtelo.com/", nullptr },
    HostCase { "https://mirtelo.com", nullptr },
    HostCase { "mirtelo.com.", nullptr },
    HostCase { ".mirtelo.com", nullptr },
    HostCase { "mirtelo..com", nullptr },
    HostCase { "-mirtelo.com", nullptr },
    HostCase { "mirtelo-.com", nullptr },
    HostCase { "mir telo.com", nullptr },
    HostCase { "mirtelo_x.com", nullptr },
    HostCase { "user@mirtelo.com", nullptr },
    HostCase { "127.0.0.1", nullptr },
    HostCase { "[::1]", nullptr },
    HostCase { "mirtélo.com", nullptr },
    HostCase { "xn--mirtlo-bva.com", "com.xn--mirtlo-bva.desktop" }));

TEST(ServiceIdentityDerivation, LabelAndTotalLengthLimits)
{
    std::string const label63(63, 'a');
    // A label may have 63 characters; the next line adds a single "a" to reach 64 and must be
    // refused.
    EXPECT_TRUE(derive_service_identity(label63 + ".com").has_value());
    EXPECT_FALSE(derive_service_identity(label63 + "a.com").has_value());
    std::string long_host;
    // Adds 10 characters at a time and stops at 260, so the finished host has 263. Its labels are
    // only 9 characters or shorter, which leaves the total length as the reason for refusal.
    while (long_host.size() <= 253)
        long_host += "abcdefghi.";
    long_host += "com";
    EXPECT_FALSE(derive_service_identity(long_host).has_value());
}

TEST(ServiceIdentity, BuildTimeFilesAgreeWithTheProgram)
{
    // The start page and the Windows resources are filled in by CMake; the
    // program derives the same values itself. Both must name one address.
    EXPECT_EQ(service_identity().login_entry_url, MIRTELO_BUILD_LOGIN_ENTRY_URL);
    EXPECT_EQ(service_identity().application_identifier, MIRTELO_BUILD_APP_IDENTIFIER);
}

TEST(AppConfig, MainWindowRecord)
{
    auto config = make_app_config();
    // Exactly one window is required, and the test stops otherwise, since front() on an empty list
    // is undefined.
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.start_address, "index.html");
    EXPECT_EQ(main.title, "Mirtelo");
    EXPECT_EQ(main.inner_size, (LogicalSize { 1366, 900 }));
    EXPECT_EQ(main.min_inner_size, (LogicalSize { 1024, 700 }));
    // An empty optional means that the configuration sets no value, which differs from setting
    // zero or false. The same holds for the position, data directory and devtools checks below.
    EXPECT_FALSE(main.max_inner_size.has_value());
    EXPECT_FALSE(main.position.has_value());
    EXPECT_FALSE(main.centered);
    EXPECT_TRUE(main.maximized);
    EXPECT_EQ(main.background_color, (Color { 7, 11, 20, 255 }));
    EXPECT_TRUE(main.visible && main.resizable && main.decorations && main.closable);
    EXPECT_FALSE(main.fullscreen || main.transparent || main.always_on_top || main.skip_taskbar);
    EXPECT_FALSE(main.incognito);
    EXPECT_FALSE(main.use_https_scheme);
    EXPECT_TRUE(main.scripts_enabled);
    EXPECT_FALSE(main.zoom_hotkeys_enabled);
    EXPECT_FALSE(main.data_directory.has_value());
    EXPECT_FALSE(main.devtools.has_value());
}

TEST(AppConfig, IdentityPackageAndBuildSettings)
{
    auto context = make_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    auto const& config = context->config;
    EXPECT_EQ(config.identity.product_name, "Mirtelo");
    EXPECT_EQ(config.identity.main_executable_name, "Mirtelo");
    EXPECT_EQ(config.identity.version, "0.1.4");
    EXPECT_EQ(config.identity.identifier, service_identity().application_identifier);

    auto const& package = context->package_info;
    EXPECT_EQ(package.name, "Mirtelo");
    // The version text checked above must reappear here in parsed form, with empty pre-release and
    // build parts.
    EXPECT_EQ(package.version, (SemanticVersion { 0, 1, 4, "", "" }));
    EXPECT_EQ(package.authors, "Mirtelo");
    EXPECT_EQ(package.description, "Mirtelo");
    EXPECT_EQ(package.package_name, "mirtelo-desktop");

    EXPECT_EQ(config.build.development_address, service_identity().origin + "/login");
    EXPECT_EQ(config.build.frontend_source, "../ui");
    EXPECT_TRUE(config.build.frontend_source_is_folder);
    EXPECT_EQ(config.packaging.icon_files,
        (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_FALSE(config.tray_icon);
    EXPECT_FALSE(config.global_page_interface);
}

TEST(DefaultWindowIcon, IsThirtyTwoSquareRgbaWithTransparentCornersAndOrangeBody)
{
    auto icon = default_window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 by 32 pixels at 4 bytes each make 4096. The size is asserted first because subspan below
    // does no bounds check of its own.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are stored row by row from the top, four bytes each in the order red, green, blue,
    // alpha. Pixel (4, 16) starts at (16 * 32 + 4) * 4 = 2064, and (31, 31) at 4092, the last four
    // bytes.
    auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the rounded corner must be transparent";
    EXPECT_EQ(pixel(31, 31)[3], 0);
    auto edge = pixel(4, 16);
    EXPECT_EQ(edge[3], 255);
    EXPECT_EQ(edge[0], 255) << "the body is orange";
    // Green and blue are only bounded, so the shade of orange may vary while red and alpha must be
    // full.
    EXPECT_GT(edge[1], 60);
    EXPECT_LT(edge[2], 120);
}

}

namespace {

TEST(StartAddress, IndexIsTheOriginRootOtherPathsAreJoined)
{
    struct {
        char const* start;
        char const* origin;
        char const* url;
    } const cases[] = {
        { "index.html", "app://localhost", "app://localhost/" },
        { "index.html", "http://app.localhost", "http://app.localhost/" },
        { "other.html", "app://localhost", "app://localhost/other.html" },
        { "/docs/index.html", "http://app.localhost", "http://app.localhost/docs/index.html" },
        { "./index.html", "app://localhost", "app://localhost/./index.html" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mirtelo::resolve_start_address(c.start, c.origin), c.url) << c.start;
}

}
