-- wrk script of the AdminApi benchmarks: a POST with the body BODY and, when set, the header
-- token TOKEN (both from the environment). Every answer whose Code is not 0 is counted, so a
-- fast stream of errors cannot pass for speed; the last line sums up the run for the scripts.
wrk.method = "POST"
wrk.body = os.getenv("BODY")
local token = os.getenv("TOKEN")
if token and token ~= "" then wrk.headers["token"] = token end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '^{"Code":0,') then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  io.write(string.format("RESULT rate=%.0f p50_ms=%.2f p99_ms=%.2f requests=%d bad=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.requests, b, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end
