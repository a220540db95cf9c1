#pragma once
// One HTTP GET on libcurl, with its redirects, retry, cookies and inflating.
#include "platform/HttpModule.h"

namespace kestrel {

void performHttpGet(HttpExchange& exchange);

}  // namespace kestrel
