// Which caller addresses may use the API: an exact-address set and a list of check functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/errorUtil/error.h"

namespace ipMgr {

using CheckFunc = std::function<bool(const std::string& ip)>;

/// Start-up: admits each entry of admitted, an exact address ("127.0.0.1", "::1") or a CIDR range
/// ("10.0.0.0/8", "fd00::/8"). Invalid, naming the first entry that is neither (nothing is
/// admitted then). No entries: every address stays refused.
errorUtil::Error Init(const std::vector<std::string>& admitted);

/// True when ip is in the set or a check function accepts it.
bool IsIpValid(const std::string& ip);

/// Adds an exact address text (compared as text: "127.0.0.1" and "::1" differ).
void AddIp(std::string ip);
/// Appends a check function. It runs under the shared lock: it must not call AddIp/AddCheckFunc.
void AddCheckFunc(CheckFunc f);

/// A check function accepting the addresses of one CIDR range; empty when cidr is not one.
CheckFunc CidrCheck(std::string_view cidr);

}  // namespace ipMgr
