// velmora's sign-in throttling end to end: the real service, real accounts in the local MariaDB,
// and callers from two loopback addresses (the client socket bound to its source address).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/support.h"
#include "tests/support/velmoraFixture.h"

namespace {

using support::Duration;
using namespace std::chrono_literals;

const char* kRightPassword = "Right-Pass-9Zk4";
const char* kWrongPassword = "Wrong-Guess-7Qx2";
const std::string kDataError = R"({"Code":-31,"Status":0,"Message":"DataError","Value":null})";

using support::PostFrom;

class VelmoraLoginThrottle : public support::VelmoraFixture {
protected:
    VelmoraLoginThrottle() : VelmoraFixture("login_throttle", "velmora_throttle") {}
    void Start(int windowSeconds) {
        options.debug = true;  // call traces on: they must not show the password either
        options.extraRootKeys = "  login_failure_window_seconds: " + std::to_string(windowSeconds) + "\n";
        SpawnProgram(VELMORA_BIN);
        ASSERT_TRUE(proc->WaitForPort(port, Duration(30000))) << proc->Output();
        for (const char* account : {"alice", "bob"}) {
            auto r = db.Sql(std::string("INSERT INTO admin (account, name, password, sex) VALUES ('") + account +
                            "', 'n', UPPER(MD5('" + kRightPassword + "')), 1)");
            ASSERT_TRUE(r.Ok()) << r.error;
        }
    }
    std::string Login(const char* from, const std::string& account, const std::string& password) {
        return PostFrom(from, port, "/AdminApi/Login", "[\"" + account + "\",\"" + password + "\"]");
    }
    static bool SignedIn(const std::string& body) { return body.rfind(R"({"Code":0,)", 0) == 0; }
};

TEST_F(VelmoraLoginThrottle, FiveWrongPasswordsRefuseThatAccountFromThatAddressOnly) {
    Start(900);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Login("127.0.0.1", "alice", kWrongPassword), kDataError) << i;
    // The right password now gets the answer of a wrong one.
    EXPECT_EQ(Login("127.0.0.1", "alice", kRightPassword), kDataError);
    EXPECT_EQ(Login("127.0.0.1", "Alice", kRightPassword), kDataError);
    EXPECT_TRUE(SignedIn(Login("127.0.0.1", "bob", kRightPassword)));
    EXPECT_TRUE(SignedIn(Login("127.0.0.2", "alice", kRightPassword)));
    EXPECT_EQ(Login("127.0.0.1", "alice", kRightPassword), kDataError);

    const std::string line = "Sign-in of account alice from 127.0.0.1 refused";
    ASSERT_TRUE(support::WaitUntil([&] { return LogText().find(line) != std::string::npos; }, Duration(5000)))
        << LogText();
    proc->Stop();
    std::string all = LogText();
    EXPECT_EQ(all.find(kWrongPassword), std::string::npos) << all;
    EXPECT_EQ(all.find(kRightPassword), std::string::npos) << all;
    // One warn line per pair and window, in the warn log (and its console copy).
    size_t files = 0, lines = 0;
    std::error_code ec;
    for (auto& f : std::filesystem::recursive_directory_iterator(dir / "LOG", ec)) {
        if (!f.is_regular_file()) continue;
        std::string text = support::ReadFile(f.path());
        for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++lines;
        files += text.find(line) != std::string::npos;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(lines, 1u);
}

TEST_F(VelmoraLoginThrottle, TheAccountSignsInAgainOnceTheWindowHasPassed) {
    Start(2);
    auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Login("127.0.0.1", "alice", kWrongPassword), kDataError) << i;
    std::string refused = Login("127.0.0.1", "alice", kRightPassword);
    // Only meaningful when the five failures fell inside the 2 s window.
    ASSERT_LT(std::chrono::steady_clock::now() - first, 1500ms) << "the machine is too slow for this test";
    EXPECT_EQ(refused, kDataError);
    std::this_thread::sleep_until(first + 2600ms);
    EXPECT_TRUE(SignedIn(Login("127.0.0.1", "alice", kRightPassword)));
}

}  // namespace
