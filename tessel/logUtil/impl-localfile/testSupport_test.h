// Shared fixture of the file writer tests: a temporary root, a fixed zone and a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessel/logUtil/impl-localfile/logger.h"

namespace localfile::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline timeUtil::Time localTime(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm lt{};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_sec = s;
    lt.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&lt)) + std::chrono::milliseconds(ms);
}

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
        now = localTime(2025, 1, 8, 9, 15, 0).time_since_epoch().count();
        logger = NewLogger([this] { return timeUtil::Time(timeUtil::Time::duration(now.load())); });
        logger->SetLogPath(logRoot);
    }
    void TearDown() override {
        logger->WaitWritten(5s);
        for (int i = 0; i < levelCount; ++i) logger->Writer(levelType(i)).beforeWrite = nullptr;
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
