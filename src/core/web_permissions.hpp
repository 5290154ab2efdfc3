#pragma once

// What the window lets a page do of the web platform's permissions
// (notifications, camera, location and the rest): one table for both
// shells, and the questions the user is asked. These are not page calls to
// the shell; a page of the service still holds none of those.
//
// A shell turns each engine request into a set of WebPermission kinds and
// the address of the page that asks, hands it to a PermissionDesk, shows
// the question the desk gives it and carries out what the desk settles.
// Nothing here is kept beyond the run: the answers live in the desk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

enum class WebPermission : std::uint8_t {
    Notifications,
    Camera,
    Microphone,
    ScreenSharing,
    Location,
    ClipboardRead,
    PointerLock,
    DeviceList,
    StorageAccess,
    MediaKeys,
    AutomaticDownloads,
    // Whatever an engine asks that the client does not know.
    Other,
};

// A set of kinds, asked for in one request (a call that wants both the
// camera and the microphone is one request).
class WebPermissions {
public:
    constexpr WebPermissions() = default;
    constexpr WebPermissions(WebPermission kind) : m_bits(bit(kind)) { }

    constexpr WebPermissions& add(WebPermission kind)
    {
        m_bits |= bit(kind);
        return *this;
    }
    constexpr bool has(WebPermission kind) const { return (m_bits & bit(kind)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr bool operator==(WebPermissions const&) const = default;

private:
    static constexpr std::uint32_t bit(WebPermission kind) { return std::uint32_t { 1 } << static_cast<unsigned>(kind); }
    std::uint32_t m_bits { 0 };
};

enum class PermissionRule {
    // Granted to the service's own pages without a question, refused to
    // every other page.
    GrantToService,
    // The user is asked, once a run, when a service page wants it; refused
    // to every other page without a question.
    AskForService,
    // Granted to the service's pages once the user has let them use the
    // camera or the microphone this run; refused otherwise.
    FollowsMediaAnswer,
    // Refused to every page, without a question.
    Refuse,
};

struct PermissionRow {
    WebPermission kind;
    PermissionRule rule;
    // What the user is asked, after "O Mirtelo quer ": empty where nobody
    // is asked.
    std::string_view wants;
};

// Every kind, once, in the order of WebPermission.
std::span<PermissionRow const> permission_table() noexcept;
PermissionRule permission_rule(WebPermission kind) noexcept;

// The service's own pages: the service origin and its "www." host, over
// https, without credentials in the address. Everything else, the local
// machine and the built-in pages included, is another origin.
bool is_service_page(std::string_view url) noexcept;

inline constexpr std::string_view PERMISSION_ALLOW = "Permitir";
inline constexpr std::string_view PERMISSION_REFUSE = "Não permitir";

// "O Mirtelo quer usar sua câmera."; the kinds that nobody is asked about
// are left out, and camera with microphone read as one thing.
std::string permission_question_text(WebPermissions kinds);

enum class PermissionAnswer {
    Allow,
    // "Não permitir", or the question closed without an answer.
    Refuse,
};

// The requests of one window, its questions and the answers the user gave
// this run. Lives on the shell's main thread; one per window.
class PermissionDesk {
public:
    using RequestId = std::uint64_t;
    enum class Verdict { Grant, Refuse, Wait };

    struct Question {
        WebPermissions kinds;
        std::string text;
    };
    struct Settled {
        RequestId id;
        bool granted;
    };

    // A request of the page at page_url. Wait means the answer comes from
    // answered() or page_left(); the shell then opens question_to_show().
    Verdict request(RequestId id, WebPermissions kinds, std::string_view page_url);

    // The question to put to the user now: nothing while one is open or
    // while no request waits. The one returned counts as open from here on.
    std::optional<Question> question_to_show();
    bool asking() const { return m_open.has_value(); }

    // The user's answer to the open question. It holds for the rest of the
    // run; every waiting request that it decides is returned, and the next
    // question, if any, comes from question_to_show().
    std::vector<Settled> answered(PermissionAnswer answer);

    // The page that asked has gone (another document, or its process
    // ended): the open question is withdrawn, with no answer kept, and
    // every waiting request is refused. Returns those requests.
    std::vector<RequestId> page_left();

    // What the user said about a kind this run, if they were asked.
    std::optional<PermissionAnswer> answer_for(WebPermission kind) const;

private:
    struct Waiting {
        RequestId id;
        WebPermissions kinds;
        std::string page_url;
    };
    // Grant, Refuse, or Wait with the kinds still to be asked.
    Verdict judge(WebPermissions kinds, std::string_view page_url, WebPermissions& unasked) const;

    std::vector<Waiting> m_waiting;
    std::optional<WebPermissions> m_open;
    std::vector<std::pair<WebPermission, PermissionAnswer>> m_answers;
};

}
