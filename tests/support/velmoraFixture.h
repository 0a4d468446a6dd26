// The fixture of the tests that run a velmora of their own: a scratch admin database, a working
// directory, a free port, config.yaml's settings and the running program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace support {

class VelmoraFixture : public ::testing::Test {
protected:
    // dbTag names the scratch database, dirPrefix the working directory.
    VelmoraFixture(std::string_view dbTag, std::string_view dirPrefix) : db(dbTag), dir(dirPrefix) {}

    // The options point at the scratch database and a free port.
    void SetUp() override {
        port = FreePort();
        options.adminDsn = db.Dsn();
        options.webServerAddress = "127.0.0.1:" + std::to_string(port);
    }
    // Writes config.yaml (the options' unless config is given) and starts program in the working
    // directory; one started before is killed.
    void SpawnProgram(const std::string& program, std::vector<std::pair<std::string, std::string>> env = {},
                      const std::string& config = "") {
        dir.WriteConfig(config.empty() ? ConfigYaml(options) : config);
        proc.emplace(Process::SpawnIn(program, dir.Path(), std::move(env)));
    }
    // Standard output and error, and every log file.
    std::string LogText() const {
        std::string all = proc ? proc->Output() : "";
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir / "LOG", ec))
            if (e.is_regular_file()) all += ReadFile(e.path());
        return all;
    }

    ScratchDatabase db;
    WorkDir dir;
    ConfigOptions options;
    uint16_t port = 0;
    std::optional<Process> proc;
};

}  // namespace support
