// WebView2.h includes <EventToken.h>; mingw-w64 ships that header in lower
// case, which a case-sensitive file system does not find by the other name.
#pragma once
#include <eventtoken.h>
