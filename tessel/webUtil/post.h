// HTTP POST helpers: a form post built from a field table and a raw post of a byte body.
// Nothing is logged here; every failure comes back in the reply triple for the caller to judge.
#pragma once

#include <string>
#include <string_view>

#include "tessel/errorUtil/error.h"
#include "tessel/webUtil/form.h"
#include "tessel/webUtil/transport.h"

namespace webUtil {

/// The reply triple. statusCode is 0 and result empty when no reply head arrived;
/// after a failed body read, result holds the bytes read until then and err the read error.
/// A status other than 200 is no error here. err is invalid for a request that cannot be built
/// (malformed URL, bad header), unreachable when sending or reading failed, refused when libcurl
/// cannot be loaded.
struct PostResult {
    int statusCode = 0;
    std::string result;
    errorUtil::Error err;
};

/// Posts data form-encoded (sorted names, '+' for space, %XX upper case) with PostByteData2.
PostResult PostMapData(std::string_view weburl, const FormData& data, const Header* header = nullptr,
                       TransportRef transport = nullptr);

/// Posts the bytes of data. Header names are sent in canonical form; no content type is added.
/// Without a transport, one with keep-alives off and a 30-second limit is used.
PostResult PostByteData2(std::string_view weburl, std::string_view data, const Header* header = nullptr,
                         TransportRef transport = nullptr);

/// A new header table holding Content-Type: application/x-www-form-urlencoded.
Header GetFormHeader();

}  // namespace webUtil
