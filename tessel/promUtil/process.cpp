#include "tessel/promUtil/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace promUtil {
namespace {

struct Stat {
    double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsize = 0, rssPages = 0;
};

// /proc/self/stat: the command name is in parentheses and may hold spaces, so fields are
// counted from the last ')'.
bool ReadStat(Stat& s) {
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first after the name; utime is 14, stime 15, starttime 22,
    // vsize 23, rss 24.
    for (int i = 3; i <= 24 && in >> field; ++i) {
        if (i == 14) s.utimeTicks = std::stod(field);
        if (i == 15) s.stimeTicks = std::stod(field);
        if (i == 22) s.startTicks = std::stod(field);
        if (i == 23) s.vsize = std::stod(field);
        if (i == 24) {
            s.rssPages = std::stod(field);
            return true;
        }
    }
    return false;
}

// Boot time in seconds since the epoch: the "btime" line of /proc/stat; where /proc shows only
// the process's own entries (a unit's ProcSubset=pid), the wall clock less the time since boot.
bool BootTime(double& out) {
    std::ifstream f("/proc/stat");
    std::string key;
    while (f >> key) {
        if (key == "btime") return bool(f >> out);
        f.ignore(1 << 20, '\n');
    }
    timespec wall{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return false;
    out = double(wall.tv_sec - boot.tv_sec) + double(wall.tv_nsec - boot.tv_nsec) / 1e9;
    return true;
}

bool OpenFds(double& out) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    double n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    out = n - 1;  // the directory stream's own descriptor
    return true;
}

void One(Writer& w, const char* name, const char* help, Type type, double v) {
    w.Family(name, help, type);
    w.Sample(name, {}, v);
}

}  // namespace

void WriteProcessMetrics(Writer& w) {
    const double ticks = double(sysconf(_SC_CLK_TCK));
    Stat s;
    if (ReadStat(s) && ticks > 0) {
        One(w, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter,
            (s.utimeTicks + s.stimeTicks) / ticks);
        One(w, "process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
            s.rssPages * double(sysconf(_SC_PAGESIZE)));
        One(w, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge, s.vsize);
        double boot;
        if (BootTime(boot))
            One(w, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::Gauge,
                boot + s.startTicks / ticks);
    }
    double fds;
    if (OpenFds(fds)) One(w, "process_open_fds", "Number of open file descriptors.", Type::Gauge, fds);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        One(w, "process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
            rl.rlim_cur == RLIM_INFINITY ? double(INFINITY) : double(rl.rlim_cur));
}

}  // namespace promUtil
