#include <dlfcn.h>
#include <gperftools/malloc_extension.h>

#include <charconv>

#include "tessel/pprofUtil/pages.h"

namespace pprofUtil {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kNoTcmalloc =
    "heap profile unavailable: this process does not allocate with tcmalloc "
    "(link libtcmalloc, or start it with LD_PRELOAD=libtcmalloc.so.4)";
constexpr std::string_view kSamplingOff =
    "heap sampling is off: start the process with the environment variable "
    "TCMALLOC_SAMPLE_PARAMETER set to the average number of bytes between samples, "
    "e.g. TCMALLOC_SAMPLE_PARAMETER=524288";

// Found at run time so that programs (and tests) not linked with tcmalloc still link.
MallocExtension* Tcmalloc() {
    using Instance = MallocExtension* (*)();
    const auto instance = reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    return instance ? instance() : nullptr;
}

// The sample period from the header "heap profile: ... @ heap_v2/PERIOD"; nullopt if absent.
std::optional<long> SamplePeriod(std::string_view sample) {
    constexpr std::string_view kMark = "@ heap_v2/";
    if (!sample.starts_with("heap profile:")) return std::nullopt;
    const auto lineEnd = sample.find('\n');
    const auto mark = sample.substr(0, lineEnd).find(kMark);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view digits = sample.substr(mark + kMark.size(), lineEnd - mark - kMark.size());
    long period = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), period).ec != std::errc{}) return std::nullopt;
    return period;
}

}  // namespace

void Init() {
    // The main thread's sampler is set up by its first allocation, before tcmalloc reads
    // TCMALLOC_SAMPLE_PARAMETER, and would never sample; dropping the thread's cache
    // makes the next allocation set it up again with the parameter in force.
    if (MallocExtension* tcmalloc = Tcmalloc()) tcmalloc->MarkThreadIdle();
}

Response ServeHeap(const Request& req) {
    MallocExtension* tcmalloc = Tcmalloc();
    if (!tcmalloc) return ErrorResponse(req, http::status::not_implemented, kNoTcmalloc);
    std::string sample;
    tcmalloc->GetHeapSample(&sample);
    // With sampling off tcmalloc answers a "%warn ..." text instead of a profile.
    if (sample.starts_with("%warn")) return ErrorResponse(req, http::status::not_implemented, kSamplingOff);
    const auto period = SamplePeriod(sample);
    if (!period) return ErrorResponse(req, http::status::internal_server_error, "unexpected heap sample:\n" + sample);
    if (*period <= 0) return ErrorResponse(req, http::status::not_implemented, kSamplingOff);
    return MakeResponse(req, http::status::ok, kTextPlain, std::move(sample));
}

}  // namespace pprofUtil
