-- wrk script: every request is one gRPC-Web unary call through the daemon.
-- Environment: BENCH_BODY (a file holding one framed request message), BENCH_PATH,
-- BENCH_APP_HASH, BENCH_APP_NAME.
local function read_all(path)
  local file = assert(io.open(path, "rb"))
  local bytes = file:read("*a")
  file:close()
  return bytes
end

wrk.method = "POST"
wrk.path = os.getenv("BENCH_PATH")
wrk.body = read_all(os.getenv("BENCH_BODY"))
wrk.headers["Content-Type"] = "application/grpc-web+proto"
wrk.headers["X-Grpc-Web"] = "1"
wrk.headers["X-Orbel-App-Hash"] = os.getenv("BENCH_APP_HASH")
wrk.headers["X-Orbel-App-Name"] = os.getenv("BENCH_APP_NAME")

-- Machine-readable lines for bench/run, after wrk's own report.
function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("BENCH requests %d\n", summary.requests))
  io.write(string.format("BENCH calls_per_s %.0f\n", summary.requests / seconds))
  io.write(string.format("BENCH p50_us %d\n", latency:percentile(50)))
  io.write(string.format("BENCH p99_us %d\n", latency:percentile(99)))
  io.write(string.format("BENCH non2xx %d\n", e.status))
  io.write(string.format("BENCH socket_errors %d\n", e.connect + e.read + e.write + e.timeout))
end
