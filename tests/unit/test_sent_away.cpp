// What the window does with a main-frame load that the navigation filter
// refused: back to the service once, but never around a loop that the
// service's own login page makes by sending the window away.

#include "sent_away.hpp"

#include <gtest/gtest.h>

using namespace mirtelo;

namespace {

constexpr char const* LOGIN = "https://service.example/login?desktop=1";

TEST(RefusedLoad, GoesBackToTheServiceOnceButNeverAroundALoop)
{
    struct Case {
        char const* set_out_from;
        RefusedLoad answer;
    };
    for (auto const& [set_out_from, answer] : {
             // A page of the service, a link or the start page led away.
             Case { "https://service.example/inbox", RefusedLoad::GoToReplacement },
             Case { "https://elsewhere.example/", RefusedLoad::GoToReplacement },
             Case { "app://localhost/", RefusedLoad::GoToReplacement },
             Case { "", RefusedLoad::GoToReplacement },
             // The login page itself sent the window away.
             Case { LOGIN, RefusedLoad::ShowErrorPage },
             // Any other address of the service is another page, however
             // close to the login page.
             Case { "https://service.example/login?desktop=1#", RefusedLoad::GoToReplacement },
             Case { "https://service.example/login", RefusedLoad::GoToReplacement },
         })
        EXPECT_EQ(answer_refused_load(set_out_from, LOGIN), answer) << set_out_from;
}

}
