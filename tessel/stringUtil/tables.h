// Start-up of the text tables.
#pragma once

namespace stringUtil {

/// Builds the Base64 codec, then the emoji set, so no request pays for them later.
void Init();

}  // namespace stringUtil
