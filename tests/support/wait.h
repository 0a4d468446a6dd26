// Bounded waits: every wait in the end-to-end tests gives up after its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace support {

using Duration = std::chrono::milliseconds;

// Polls pred until it holds (true) or the time-out passes (false).
bool WaitUntil(const std::function<bool()>& pred, Duration timeout, Duration interval = Duration(50));

// Whether something accepts TCP connections on host:port right now.
bool PortAccepts(uint16_t port, const char* host = "127.0.0.1");
bool WaitForPort(uint16_t port, Duration timeout, const char* host = "127.0.0.1");
// Waits until the file exists and contains text.
bool WaitForFileText(const std::filesystem::path& path, std::string_view text, Duration timeout);

// A loopback port that was free a moment ago (the kernel's pick).
uint16_t FreePort();

}  // namespace support
