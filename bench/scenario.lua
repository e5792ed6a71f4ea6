-- One wrk scenario. GET by default; with BENCH_BODY_FILE set, a POST of that file's bytes with
-- X-Line-Signature set to BENCH_SIGNATURE (bench/run computes it). At the end it prints one line
-- that bench/run reads: "RESULT requests=N seconds=S rps=R p50_us=A p99_us=B errors=E non2xx=F".

local body_file = os.getenv("BENCH_BODY_FILE")
if body_file and body_file ~= "" then
  local file = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = file:read("*a")
  file:close()
  wrk.headers["Content-Type"] = "application/json; charset=utf-8"
  wrk.headers["X-Line-Signature"] = assert(os.getenv("BENCH_SIGNATURE"), "BENCH_SIGNATURE unset")
end

-- Every answer must be a 2xx: wrk counts others apart, and a fast wrong answer is no result.
function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
