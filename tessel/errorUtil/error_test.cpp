#include "tessel/errorUtil/error.h"

#include <gtest/gtest.h>

namespace errorUtil {
namespace {

// Log lines and replies quote Text(): a peer's numbered error in its usual form, anything else
// as its bare text.
TEST(Error, TextAndKind) {
    struct Case {
        Error err;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {Error(), ErrorKind::None, ""},
        {Error::Refused(1146, "42S02", "Table 'x.y' doesn't exist"), ErrorKind::Refused,
         "Error 1146 (42S02): Table 'x.y' doesn't exist"},
        {Error::Unreachable(2013, "", "Lost connection"), ErrorKind::Unreachable, "Error 2013: Lost connection"},
        {Error::Refused("ERR wrong number of arguments"), ErrorKind::Refused, "ERR wrong number of arguments"},
        {Error::Unreachable("redis: i/o timeout"), ErrorKind::Unreachable, "redis: i/o timeout"},
        {Error::NotFound("record not found"), ErrorKind::NotFound, "record not found"},
        {Error::Invalid("invalid DSN: missing the slash"), ErrorKind::Invalid, "invalid DSN: missing the slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Kind(), c.kind) << c.text;
        EXPECT_EQ(bool(c.err), c.kind != ErrorKind::None) << c.text;
        EXPECT_EQ(c.err.IsFault(), c.kind == ErrorKind::Unreachable) << c.text;
        EXPECT_EQ(c.err.Text(), c.text);
    }
    // A refusal met while connecting leaves the peer unreachable for that caller.
    EXPECT_TRUE(Error::Refused(1045, "28000", "Access denied").AsFault().IsFault());
    EXPECT_EQ(Error::Invalid("x").AsFault().Kind(), ErrorKind::Invalid);
    EXPECT_TRUE(Error::Unreachable("lost").WithOutcomeUnknown().OutcomeUnknown());

    // Told in a wider context: the text grows in front, the kind and outcome stay.
    Error lost = Error::Unreachable(2013, "HY000", "Lost connection").WithOutcomeUnknown().Prefixed("insert: ");
    EXPECT_EQ(lost.Text(), "insert: Error 2013 (HY000): Lost connection");
    EXPECT_TRUE(lost.IsFault());
    EXPECT_TRUE(lost.OutcomeUnknown());
    EXPECT_EQ(Error::NotFound("no row").Prefixed("admin: ").Kind(), ErrorKind::NotFound);
    EXPECT_FALSE(Error().Prefixed("x: "));
}

}  // namespace
}  // namespace errorUtil
