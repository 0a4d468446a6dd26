/*
 * Answers a request with a CPU profile of this process, taken over the requested number of
 * seconds. ServeCpuProfile checks the duration, takes the profile slot, makes sure that the
 * gperftools profiler is idle, and then lets it write to a temporary file while the coroutine
 * waits on a timer. The file is read back once the profiler has stopped. TempFile and ProfilerRun
 * clean up in their destructors and are declared in that order, so on an early exit the profiler
 * stops before its file is removed.
 */
#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "tessel/pprofUtil/pages.h"

namespace pprofUtil {

namespace http = boost::beast::http;

namespace {

// A private temporary file for the profiler to write; removed on every way out.
class TempFile {
public:
    TempFile() {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string pattern = (dir / "cpu-profile-XXXXXX").string();
        // mkstemp creates the file and writes the chosen name over the X's in place, so pattern
        // then holds the real path.
        const int fd = ::mkstemp(pattern.data());
        // The path stays empty, which tells the caller of the failure and the destructor that
        // there is nothing to remove.
        if (fd < 0) return;
        ::close(fd);
        path_ = std::move(pattern);
    }
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Keeps the profiler running until stopped or destroyed (a cancelled wait).
class ProfilerRun {
public:
    explicit ProfilerRun(const std::string& path) : running_(ProfilerStart(path.c_str()) != 0) {}
    ~ProfilerRun() { Stop(); }
    ProfilerRun(const ProfilerRun&) = delete;
    ProfilerRun& operator=(const ProfilerRun&) = delete;
    bool Running() const { return running_; }
    void Stop() {
        // The destructor calls this again after an explicit stop; the flag keeps ProfilerStop to
        // one call, and to none when the start failed.
        if (running_) ProfilerStop();
        running_ = false;
    }

private:
    bool running_;
};

}  // namespace

// req is held by reference across the wait, so the caller must keep it alive until the coroutine
// has finished.
boost::asio::awaitable<Response> ServeCpuProfile(const Request& req) {
    const auto seconds = ProfileSeconds(Target(req), 30, kMaxProfileSeconds);
    if (!seconds.Ok()) co_return ErrorResponse(req, http::status::bad_request, seconds.Err().Text());
    auto slot = ProfileSlot::TryAcquire();
    if (!slot) co_return ErrorResponse(req, http::status::internal_server_error, kProfileBusy);

    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled)  // started outside these pages, e.g. by CPUPROFILE at start-up
        co_return ErrorResponse(req, http::status::internal_server_error,
                                std::string("the CPU profiler is already running, writing to ") + state.profile_name);

    TempFile file;
    if (file.Path().empty())
        co_return ErrorResponse(req, http::status::internal_server_error,
                                "could not create a temporary file for the CPU profile");
    ProfilerRun run(file.Path());
    if (!run.Running())
        co_return ErrorResponse(req, http::status::internal_server_error, "could not start the CPU profiler");

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(seconds.Value()));
    // Suspends the coroutine without blocking its thread. A cancelled wait throws, and the
    // destructors above then do the clean-up.
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Stopping flushes the collected samples to the file; read any earlier, it could be empty or
    // cut short.
    run.Stop();

    std::ifstream in(file.Path(), std::ios::binary);
    std::string profile{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (profile.empty())
        co_return ErrorResponse(req, http::status::internal_server_error, "the CPU profiler wrote no profile");
    Response res = MakeResponse(req, http::status::ok, "application/octet-stream", std::move(profile));
    res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    co_return res;
}

}  // namespace pprofUtil
