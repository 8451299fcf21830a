-- Shared by every scenario script. A scenario sets `expect` (the status every
-- answer must have) and either wrk.method/wrk.body/wrk.headers for a fixed
-- request or a request() of its own, after loading this file.
--
-- Settings come from the environment: BENCH_TOKEN (a bearer token from
-- POST /login), BENCH_IDS (a file of device ids, one a line), BENCH_USER and
-- BENCH_PASSWORD (the login account).
--
-- Each thread counts the answers that are not 2xx and those whose status is
-- not `expect`; done() adds them up and prints one line that starts with
-- "BENCH " and holds the figures as JSON.

local threads = {}

token = os.getenv("BENCH_TOKEN")
if token and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end

-- Device ids from BENCH_IDS; each thread walks them from its own place.
function load_ids()
  local ids = {}
  local file = os.getenv("BENCH_IDS")
  if file and file ~= "" then
    for line in io.lines(file) do
      if line ~= "" then ids[#ids + 1] = line end
    end
  end
  assert(#ids > 0, "BENCH_IDS names no file of device ids")
  return ids
end

-- `index` numbers the threads from 1, so that each can start elsewhere.
index = 0

function setup(thread)
  threads[#threads + 1] = thread
  thread:set("index", #threads)
end

non2xx = 0
wrong = 0

function response(status, headers, body)
  if status < 200 or status > 299 then non2xx = non2xx + 1 end
  if status ~= expect then wrong = wrong + 1 end
end

function done(summary, latency, requests)
  local n, w = 0, 0
  for _, thread in ipairs(threads) do
    n = n + thread:get("non2xx")
    w = w + thread:get("wrong")
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests":%d,"seconds":%.3f,"rps":%.1f,"p50_ms":%.3f,"p99_ms":%.3f,' ..
    '"non2xx":%d,"wrong":%d,"socket_errors":%d}\n',
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    n, w, e.connect + e.read + e.write + e.timeout))
end
