// The one symbol the HTTP module exports: its table of functions.
#include "platform/HttpModule.h"
#include "platform/http/CurlHttpExchange.h"

namespace kestrel {
namespace {

const HttpModuleApi kTable{kHttpModuleVersion, performHttpGet};

}  // namespace
}  // namespace kestrel

extern "C" __attribute__((visibility("default"))) const void* kestrel_http_module() {
    return &kestrel::kTable;
}
