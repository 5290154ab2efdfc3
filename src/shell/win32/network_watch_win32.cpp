#include "network_watch_win32.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace mirtelo::shell::win32 {

NetworkWatch::NetworkWatch(std::function<void(std::function<void()>)> post, std::function<void()> changed)
    : m_post(std::move(post))
    , m_changed(std::move(changed))
{
    // Without notifications the stall bound still ends a hanging load;
    // nothing here is worth failing the start for.
    NotifyRouteChange2(AF_UNSPEC, [](PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
        static_cast<NetworkWatch*>(self)->report();
    }, this, FALSE, &m_routes);
    NotifyIpInterfaceChange(AF_UNSPEC, [](PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<NetworkWatch*>(self)->report();
    }, this, FALSE, &m_interfaces);
}

NetworkWatch::~NetworkWatch()
{
    // Each cancel waits for a report in progress on the system's thread.
    if (m_routes)
        CancelMibChangeNotify2(m_routes);
    if (m_interfaces)
        CancelMibChangeNotify2(m_interfaces);
}

void NetworkWatch::report()
{
    if (m_pending.exchange(true))
        return;
    m_post([this] {
        m_pending = false;
        m_changed();
    });
}

bool NetworkWatch::available()
{
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    // Unknown counts as offline: the warm-up is only a gain, never owed.
    if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || !table)
        return false;
    bool found = false;
    for (ULONG i = 0; i < table->NumEntries && !found; ++i)
        found = table->Table[i].DestinationPrefix.PrefixLength == 0;
    FreeMibTable(table);
    return found;
}

}
