// MySQL data-source names from config.yaml, and their masked form for log lines.
#include <string>

#include "fuzz/fuzz.h"
#include "tessel/mysqlUtil/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::Text(data, size);
    mysqlUtil::Dsn dsn;
    mysqlUtil::Error err = mysqlUtil::ParseDsn(text, &dsn);
    std::string masked = mysqlUtil::MaskDsn(text);
    if (!err && !dsn.password.empty()) {
        // A parsed password never reaches a log line: the masked form parses with "***" in its place.
        mysqlUtil::Dsn back;
        fuzz::Check(!mysqlUtil::ParseDsn(masked, &back), "a masked DSN parses");
        fuzz::Check(back.password == "***", "the masked DSN's password is ***");
        fuzz::Check(back.user == dsn.user && back.addr == dsn.addr && back.dbName == dsn.dbName,
                    "masking keeps user, address and database");
    }
    std::chrono::nanoseconds d;
    mysqlUtil::ParseDuration(text, &d);
    return 0;
}
