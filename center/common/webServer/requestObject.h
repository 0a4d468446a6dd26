// One API call as the front hands it to the registry.
#pragma once

#include <string>

#include "tessel/anyUtil/any.h"

namespace webServer {

struct RequestObject {
    std::string ModuleName;
    std::string MethodName;
    anyUtil::List Parameters;  // call order; the logged-in user first for methods that need a token
};

inline RequestObject NewRequestObject(std::string moduleName, std::string methodName, anyUtil::List parameters) {
    return RequestObject{std::move(moduleName), std::move(methodName), std::move(parameters)};
}

}  // namespace webServer
