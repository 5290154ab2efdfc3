#pragma once

// What pages may ask of the window shell: the permission catalogue, the
// tables that the one grant compiles into, the check every page call goes
// through, and the page security settings compiled beside them. Built once
// by the context construction function and read-only afterwards.

#include "result.hpp"

#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

// A glob pattern matched against a whole text, byte by byte: "*" matches
// any run of bytes, "?" any one byte, "[abc]", "[a-z]" and "[!a-z]" (or
// "[^a-z]") one byte of a set, and "\" makes the next byte literal. The
// compiled form is a list of steps, each a byte set or a star, so matching
// needs no regular-expression engine.
class GlobPattern {
public:
    static Result<GlobPattern> compile(std::string_view pattern);

    bool matches(std::string_view text) const;
    std::string const& source() const { return m_source; }

private:
    struct Step {
        bool star { false };
        std::bitset<256> bytes;
    };

    GlobPattern() = default;

    std::string m_source;
    // A pattern without wildcards is compared as plain text.
    std::optional<std::string> m_literal;
    std::vector<Step> m_steps;
};

// A shell module and one of its operations. Operations of the application
// itself, which name no module, have an empty module name; no shell module
// is called that.
struct OperationKey {
    std::string module;
    std::string operation;

    auto operator<=>(OperationKey const&) const = default;
};

struct OperationKeyView {
    std::string_view module;
    std::string_view operation;
};

struct OperationKeyLess {
    using is_transparent = void;
    template<typename A, typename B>
    bool operator()(A const& a, B const& b) const
    {
        std::string_view am = a.module, bm = b.module;
        if (am != bm)
            return am < bm;
        return std::string_view(a.operation) < std::string_view(b.operation);
    }
};

// "window.title", or just the operation for the application's own.
std::string describe_operation(OperationKeyView key);

enum class OriginKind { Local, Remote };

// The pages an entry applies to: local pages, or remote pages whose address
// matches the pattern.
struct OriginRule {
    OriginKind kind { OriginKind::Local };
    std::optional<GlobPattern> url_pattern;
};

struct AccessEntry {
    OriginRule origin;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::size_t> scope; // index into the scope tables
};

using AccessTable = std::map<OperationKey, std::vector<AccessEntry>, OperationKeyLess>;

// The permission catalogue: a manifest per shell module holding an allow
// and a deny permission for each operation the module offers and the
// module's default set, plus the core manifest holding the core default
// set. The application carries it and consults it only when the tables are
// built.
enum class PermissionEffect { Allow, Deny };

struct Permission {
    std::string identifier; // "allow-title", "deny-title"
    PermissionEffect effect { PermissionEffect::Allow };
    std::string_view operation;
};

// Members are permission identifiers of the same manifest ("allow-title")
// or sets of other manifests ("window:default").
struct PermissionSet {
    std::string_view identifier;
    std::vector<std::string_view> members;
};

struct Manifest {
    std::string_view name;
    std::vector<Permission> permissions;
    PermissionSet default_set;

    Permission const* find(std::string_view identifier) const;
};

struct PermissionCatalogue {
    std::vector<Manifest> manifests;

    Manifest const* find(std::string_view name) const;
};

PermissionCatalogue make_permission_catalogue();

inline constexpr std::string_view CORE_MANIFEST = "core";

// A permission grant as the application writes it: windows and web views by
// label pattern, which pages, and which permissions ("core:default").
struct PermissionGrant {
    std::vector<std::string_view> windows;
    std::vector<std::string_view> webviews;
    bool local_pages { true };
    std::vector<std::string_view> remote_urls;
    std::vector<std::string_view> permissions;
};

// Values an operation may be restricted to, such as the paths it may touch.
struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionTables {
    PermissionCatalogue catalogue;
    AccessTable allowed;
    AccessTable denied;
    std::vector<Scope> scopes;                             // what entries index
    std::map<std::string, Scope, std::less<>> module_scopes; // module-wide
    bool application_operation_check { false };
};

// Resolves each grant's permissions through the catalogue into allowed and
// denied entries, one entry per operation key and grant; every label and
// address pattern is compiled here.
Result<PermissionTables> build_permission_tables(PermissionCatalogue catalogue,
    std::vector<PermissionGrant> const& grants);

// The client's tables: the one grant of the core default set to local
// pages of the window "main".
Result<PermissionTables> make_permission_tables();

// The scheme and host of the built-in content origin in one form.
struct OriginForm {
    std::string_view scheme;
    std::string_view host;
};

// A page's own scheme selects the form it is compared with: "https" the
// secure form, any other scheme the plain one. Where the built-in content
// has no secure form, no https page is local.
struct ContentOriginForms {
    OriginForm plain;
    std::optional<OriginForm> secure;
};

// Where the web view maps a host of its own onto the built-in content.
inline constexpr ContentOriginForms MAPPED_HOST_CONTENT_ORIGIN {
    .plain = { "http", "app.localhost" },
    .secure = OriginForm { "https", "app.localhost" },
};

// Where the web view serves the built-in content under a scheme of the
// shell's own.
inline constexpr ContentOriginForms CUSTOM_SCHEME_CONTENT_ORIGIN {
    .plain = { "app", "localhost" },
    .secure = std::nullopt,
};

// Local when the address has the scheme and the host of the built-in
// content origin (and no port but the scheme's default); remote otherwise,
// including every address that does not parse.
OriginKind page_origin_kind(std::string_view url, ContentOriginForms const& content_origin);

// The path of a request on the built-in content origin, without its query
// and fragment ("/" when the URL has none); nothing for any other origin.
// This is what a shell that intercepts requests hands the asset table.
std::optional<std::string_view> content_request_path(std::string_view url, ContentOriginForms const& content_origin);

struct PageCaller {
    std::string_view window_label;
    std::string_view webview_label;
    OriginKind origin { OriginKind::Remote };
    std::string_view url; // the page address, which remote entries match
};

enum class Refusal {
    Denied,          // an entry of the denied table applies
    NotInTable,      // the key has no allowed entries
    NoMatchingEntry, // entries exist, none for this page and caller
};

struct PermissionCheck {
    std::optional<Refusal> refusal;
    std::vector<AccessEntry const*> kept; // the allowed entries that apply

    bool allowed() const { return !refusal.has_value(); }
};

// The permission check for an operation key: the denied table, then the
// allowed table, entries kept by origin kind, then by web-view or window
// label. Allowed only when some entry is left.
PermissionCheck check_permission(PermissionTables const&, OperationKeyView, PageCaller const&);

// Whether any call at all could be allowed to this caller: some allowed
// entry applies to it, or it is a local page whose module-less calls go to
// the application handler unchecked. When not, every call it makes is
// refused whatever it names, and nothing of the call needs reading.
bool caller_may_be_granted(PermissionTables const&, PageCaller const&);

enum class CallRoute {
    Operation,          // a shell operation the tables allow
    ApplicationHandler, // the application's own operation handler
    Refused,
};

struct CallDecision {
    CallRoute route { CallRoute::Refused };
    PermissionCheck check;
};

// Where a page call goes. A call that names no shell module (module
// nullopt) from a local page bypasses the tables while the application-
// operation check is off; otherwise it is checked like any other key.
CallDecision decide_page_call(PermissionTables const&, std::optional<std::string_view> module,
    std::string_view operation, PageCaller const&);

enum class CallPattern { Plain, Isolated };

// How pages are treated apart from page calls.
struct PageSecuritySettings {
    std::optional<std::string> content_security_policy;
    std::vector<std::pair<std::string, std::string>> extra_asset_headers;
    bool freeze_prototype { false };
    CallPattern call_pattern { CallPattern::Plain };
    bool file_protocol_available { false };
};

PageSecuritySettings make_page_security_settings();

}
