/*
 * Calls each accessor once, discarding the result, to force construction.
 */
#include "tessel/stringUtil/tables.h"

#include "tessel/stringUtil/base64.h"
#include "tessel/stringUtil/emoji.h"

namespace stringUtil {

void Init() {
    Coder();
    EmojiData();
}

}  // namespace stringUtil
