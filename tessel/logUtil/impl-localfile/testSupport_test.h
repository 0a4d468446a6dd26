// Shared fixture of the file writer tests: a temporary root, a fixed zone and a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include "tessel/logUtil/impl-localfile/logger.h"
#include "tessel/timeUtil/localTime_test.h"

namespace localfile::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using timeUtil::testing::LocalTime;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string entry(const std::string& stamp, const std::string& msg) {
    return stamp + "---->\n" + msg + "\n" + std::string(54, '-') + "\n";
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "CST-8", 1);
        tzset();
        char tmpl[] = "/tmp/localfile_test_XXXXXX";
        root = mkdtemp(tmpl);
        logRoot = root + "/LOG";
        now = LocalTime(2025, 1, 8, 9, 15, 0).time_since_epoch().count();
        logger = NewLogger([this] { return timeUtil::Time(timeUtil::Time::duration(now.load())); });
        logger->SetLogPath(logRoot);
    }
    void TearDown() override {
        logger->WaitWritten(5s);
        for (int i = 0; i < kLevelCount; ++i) logger->Writer(levelType(i)).beforeWrite = nullptr;
        logger->CloseLog(false);
        // Let a compression task of this test end before its files go.
        std::this_thread::sleep_for(50ms);
        fs::remove_all(root);
    }
    void setNow(timeUtil::Time t) { now = t.time_since_epoch().count(); }
    void flush() { ASSERT_TRUE(logger->WaitWritten(10s)); }
    fs::path monthDir(int y, int m) { return fs::path(logRoot) / std::to_string(y) / std::to_string(m); }
    void touch(const fs::path& p, const std::string& content = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Logs "hold" at lv and returns once lv's writer is parked on it; the writer goes on
    // when the returned promise is set.
    std::promise<void> holdWriter(levelType lv) {
        std::promise<void> release;
        auto released = release.get_future().share();
        auto holding = std::make_shared<std::latch>(1);
        logger->Writer(lv).beforeWrite = [holding, released](std::string_view e) {
            if (e.find("hold") != std::string_view::npos) {
                holding->count_down();
                released.wait();
            }
        };
        logger->log("hold", lv);
        holding->wait();
        return release;
    }
    // Waits until pred holds (background compression), at most 10 s.
    template <class P>
    bool eventually(P pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::string root, logRoot;
    std::atomic<timeUtil::Time::rep> now;
    std::shared_ptr<Logger> logger;
};

}  // namespace localfile::testing
