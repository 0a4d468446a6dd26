// The web API framework: envelope, registry and invocation, tokens, the HTTP front.
#pragma once

#include "center/common/webServer/front.h"
#include "center/common/webServer/registry.h"
#include "center/common/webServer/requestObject.h"
#include "center/common/webServer/responseObject.h"
#include "center/common/webServer/token.h"
