#pragma once

// A main-frame load that the navigation filter refuses is sent to the
// filter's replacement, the login entry URL. When the service's own login
// page is what sends the window away (a maintenance page on another host, a
// sign-in provider that fails, a name that now points elsewhere), going to
// the login page again would loop as fast as the network answers, and every
// client of the service would loop at once. Such a load ends in the error
// page instead, under the login entry URL, which tries again on the
// back-off (back_off.hpp).

#include <string_view>

namespace mirtelo {

enum class RefusedLoad {
    // The window goes to the replacement.
    GoToReplacement,
    // The window shows the error page under the replacement.
    ShowErrorPage,
};

// set_out_from is the address the refused load was started for, before any
// server redirect; replacement is the address the filter sends the window
// to instead.
RefusedLoad answer_refused_load(std::string_view set_out_from, std::string_view replacement);

// The error page's detail line for such a load.
inline constexpr std::string_view SENT_AWAY_DETAIL = "O serviço enviou a janela para um endereço fora dele.";

}
