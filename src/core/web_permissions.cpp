/*
 * Decides permission requests from one fixed table plus the answers the user has given during the
 * run. judge() grants a request, refuses it or leaves it to wait in m_waiting. question_to_show()
 * then marks the unanswered kinds as open in m_open, and answered() records the answer for them
 * and judges the whole queue again, so one answer can settle several requests. page_left() empties
 * the queue without recording anything. An answer that arrives with no open question does nothing.
 */
#include "web_permissions.hpp"

#include "guard.hpp"
#include "url.hpp"

#include <algorithm>
#include <array>

namespace mirtelo {

namespace {

// Notifications are what the user chose a desktop client for, and the
// desktop's own settings are where they are silenced. Camera, microphone,
// screen and location reach into the user's room and whereabouts: asked.
// Device names follow the camera and microphone, so a call's device picker
// works once the user has agreed to the call. Nothing else is what users do
// in the service's pages, and a kind an engine adds later is refused until
// it is known here.
constexpr std::array<PermissionRow, 12> PERMISSION_TABLE { {
    { WebPermission::Notifications, PermissionRule::GrantToService, {} },
    { WebPermission::Camera, PermissionRule::AskForService, "usar sua câmera" },
    { WebPermission::Microphone, PermissionRule::AskForService, "usar seu microfone" },
    { WebPermission::ScreenSharing, PermissionRule::AskForService, "compartilhar sua tela" },
    { WebPermission::Location, PermissionRule::AskForService, "saber sua localização" },
    { WebPermission::ClipboardRead, PermissionRule::Refuse, {} },
    { WebPermission::PointerLock, PermissionRule::Refuse, {} },
    { WebPermission::DeviceList, PermissionRule::FollowsMediaAnswer, {} },
    { WebPermission::StorageAccess, PermissionRule::Refuse, {} },
    { WebPermission::MediaKeys, PermissionRule::Refuse, {} },
    { WebPermission::AutomaticDownloads, PermissionRule::Refuse, {} },
    { WebPermission::Other, PermissionRule::Refuse, {} },
} };

// permission_rule() uses the kind's number as an index, so a row out of order would give a kind
// another kind's rule. A new kind needs its row at the matching position.
static_assert([] {
    for (std::size_t i = 0; i < PERMISSION_TABLE.size(); ++i) {
        if (static_cast<std::size_t>(PERMISSION_TABLE[i].kind) != i)
            return false;
        // The two sides are equal when an asked kind lacks its text or an unasked kind has one;
        // either stops the build.
        if ((PERMISSION_TABLE[i].rule == PermissionRule::AskForService) == PERMISSION_TABLE[i].wants.empty())
            return false;
    }
    return true;
}());

// The allowed origin list begins with the service's two hosts over https.
constexpr std::size_t SERVICE_ORIGINS = 2;

constexpr std::string_view QUESTION_HEAD = "O Mirtelo quer ";
constexpr std::string_view CAMERA_AND_MICROPHONE = "usar sua câmera e seu microfone";

}

std::span<PermissionRow const> permission_table() noexcept { return PERMISSION_TABLE; }

PermissionRule permission_rule(WebPermission kind) noexcept
{
    auto const index = static_cast<std::size_t>(kind);
    return index < PERMISSION_TABLE.size() ? PERMISSION_TABLE[index].rule : PermissionRule::Refuse;
}

bool is_service_page(std::string_view url) noexcept
{
    auto page = read_page_url(url);
    if (!page)
        return false;
    // An allowed origin at position 2 or later is still not a service page, and neither is an
    // address that no origin admits.
    auto const admitted = admitting_origin(*page);
    return admitted && *admitted < SERVICE_ORIGINS;
}

std::string permission_question_text(WebPermissions kinds)
{
    std::vector<std::string_view> parts;
    bool const both = kinds.has(WebPermission::Camera) && kinds.has(WebPermission::Microphone);
    // Table order sets the order of the parts. Camera, microphone, screen and location give three
    // parts: "O Mirtelo quer usar sua câmera e seu microfone, compartilhar sua tela e saber sua
    // localização."
    for (auto const& row : PERMISSION_TABLE) {
        if (!kinds.has(row.kind) || row.wants.empty())
            continue;
        if (both && row.kind == WebPermission::Microphone)
            continue;
        parts.push_back(both && row.kind == WebPermission::Camera ? CAMERA_AND_MICROPHONE : row.wants);
    }
    if (parts.empty())
        return {};
    std::string text(QUESTION_HEAD);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? " e " : ", ";
        text += parts[i];
    }
    return text + ".";
}

std::optional<PermissionAnswer> PermissionDesk::answer_for(WebPermission kind) const
{
    auto found = std::find_if(m_answers.begin(), m_answers.end(), [&](auto const& entry) { return entry.first == kind; });
    if (found == m_answers.end())
        return std::nullopt;
    return found->second;
}

// Refusal wins: one refused kind rejects the whole request, even after other kinds were added to
// unasked. The caller passes unasked empty, since the final verdict reads it, and uses it only on
// Wait.
PermissionDesk::Verdict PermissionDesk::judge(WebPermissions kinds, std::string_view page_url, WebPermissions& unasked) const
{
    if (kinds.empty() || !is_service_page(page_url))
        return Verdict::Refuse;
    for (auto const& row : PERMISSION_TABLE) {
        if (!kinds.has(row.kind))
            continue;
        switch (row.rule) {
        case PermissionRule::GrantToService:
            break;
        case PermissionRule::Refuse:
            return Verdict::Refuse;
        case PermissionRule::FollowsMediaAnswer:
            // An unanswered kind is an empty optional, which differs from Allow, so device names
            // stay refused until one of the two is allowed.
            if (answer_for(WebPermission::Camera) != PermissionAnswer::Allow
                && answer_for(WebPermission::Microphone) != PermissionAnswer::Allow)
                return Verdict::Refuse;
            break;
        case PermissionRule::AskForService: {
            auto const answer = answer_for(row.kind);
            if (!answer)
                unasked.add(row.kind);
            else if (*answer == PermissionAnswer::Refuse)
                return Verdict::Refuse;
            break;
        }
        }
    }
    return unasked.empty() ? Verdict::Grant : Verdict::Wait;
}

PermissionDesk::Verdict PermissionDesk::request(RequestId id, WebPermissions kinds, std::string_view page_url)
{
    WebPermissions unasked;
    auto const verdict = judge(kinds, page_url, unasked);
    // Only a Wait is queued, with its own copy of the address; a Grant or Refuse is final and its
    // id is not queued for answered() or page_left().
    if (verdict == Verdict::Wait)
        m_waiting.push_back({ id, kinds, std::string(page_url) });
    return verdict;
}

std::optional<PermissionDesk::Question> PermissionDesk::question_to_show()
{
    while (!m_open && !m_waiting.empty()) {
        auto const& first = m_waiting.front();
        WebPermissions unasked;
        if (judge(first.kinds, first.page_url, unasked) == Verdict::Wait) {
            m_open = unasked;
            return Question { unasked, permission_question_text(unasked) };
        }
        // Settled meanwhile; answered() hands such requests back, so this
        // only guards the order of calls.
        m_waiting.erase(m_waiting.begin());
    }
    return std::nullopt;
}

std::vector<PermissionDesk::Settled> PermissionDesk::answered(PermissionAnswer answer)
{
    if (!m_open)
        return {};
    // Answers are stored before the queue is judged again, because judge() reads them.
    for (auto const& row : PERMISSION_TABLE) {
        if (m_open->has(row.kind) && !answer_for(row.kind))
            m_answers.emplace_back(row.kind, answer);
    }
    m_open.reset();
    std::vector<Settled> settled;
    // With camera allowed, a waiting request for camera is granted, while one for camera and
    // location stays and next asks about location alone. With camera refused, both are settled as
    // refused.
    std::erase_if(m_waiting, [&](Waiting const& waiting) {
        WebPermissions unasked;
        auto const verdict = judge(waiting.kinds, waiting.page_url, unasked);
        if (verdict == Verdict::Wait)
            return false;
        settled.push_back({ waiting.id, verdict == Verdict::Grant });
        return true;
    });
    return settled;
}

std::vector<PermissionDesk::RequestId> PermissionDesk::page_left()
{
    // m_answers is left untouched, so the next page raises no question about kinds already
    // answered.
    m_open.reset();
    std::vector<RequestId> refused;
    for (auto const& waiting : m_waiting)
        refused.push_back(waiting.id);
    m_waiting.clear();
    return refused;
}

}
