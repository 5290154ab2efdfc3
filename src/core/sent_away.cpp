#include "sent_away.hpp"

namespace mirtelo {

RefusedLoad answer_refused_load(std::string_view set_out_from, std::string_view replacement)
{
    // Any other start (a page of the service, a link, the start page) was
    // one step away from the service and goes back to it once; only a load
    // that was already the way back could make a loop.
    return set_out_from == replacement ? RefusedLoad::ShowErrorPage : RefusedLoad::GoToReplacement;
}

}
