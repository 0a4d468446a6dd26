// The administrators' console: the files of console/, compiled in (see CMakeLists.txt).
#pragma once

#include "center/common/webServer/site.h"

namespace velmora {

/// The console, to be served under /console/.
webServer::Site ConsoleSite();

}  // namespace velmora
