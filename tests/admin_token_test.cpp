// The admin sign-in against the real database, in process, with the token table's clock in
// the test's hand: a login lives 24 hours from its last use.
#include <gtest/gtest.h>

#include "center/common/configsYaml/configYaml.h"
#include "center/common/connection/connection.h"
#include "center/common/webServer/token.h"
#include "center/velmora/internal/admin/adminApi.h"
#include "center/velmora/internal/admin/init.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;

TEST(AdminToken, ALoginEndsAfterADayWithoutUseAndEachUseRenewsIt) {
    support::ScratchDatabase db("store_token");
    configYaml::Config cfg;
    cfg.Root.DbConfig.AdminDB.ConnectionString = db.Dsn();
    cfg.Root.DbConfig.RedisConfig.ConnectionString = support::RedisAddr();
    configYaml::Apply(cfg);
    connection::Init();
    admin::Init();
    connection::SetModelDB(connection::AdminDB());
    connection::BuildDB();

    webServer::SteadyTime now = std::chrono::steady_clock::now();
    webServer::SetTokenClockForTest([&] { return now; });

    admin::AdminApi api;
    auto added = api.Add(nullptr, "root", "Root", {"pw"}, 1, "1990", 138, "r@x", "ops", "");
    ASSERT_TRUE(added.IsSuccess());
    int64_t id = added.Value.AsMap().at("id").AsInt();
    ASSERT_GT(id, 0);

    auto login = api.Login("root", {"pw"});
    ASSERT_TRUE(login.IsSuccess()) << login.Message;
    int64_t token = std::stoll(login.Value.AsMap().at("Token").AsString());
    ASSERT_NE(token, 0);

    auto [ok, info] = webServer::CheckToken(token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info->Id, id);
    EXPECT_EQ(info->Account, "root");
    auto user = info->UserInfo.AsRecordOf<admin::Admin>();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->ID, id);

    now += 23h;
    EXPECT_TRUE(webServer::CheckToken(token).first);
    now += 24h;  // exactly a day after the last use: still valid
    EXPECT_TRUE(webServer::CheckToken(token).first);
    now += 24h + 1s;
    EXPECT_FALSE(webServer::CheckToken(token).first);
    EXPECT_FALSE(webServer::CheckToken(token).first);

    // Tokens are not derived from the clock: signing in at the same instant gives new ones.
    int64_t again = std::stoll(api.Login("root", {"pw"}).Value.AsMap().at("Token").AsString());
    int64_t third = std::stoll(api.Login("root", {"pw"}).Value.AsMap().at("Token").AsString());
    EXPECT_NE(again, third);
    EXPECT_FALSE(webServer::CheckToken(again).first);  // ended by the next login
    EXPECT_TRUE(webServer::CheckToken(third).first);
    webServer::SetTokenClockForTest(nullptr);
}

}  // namespace
