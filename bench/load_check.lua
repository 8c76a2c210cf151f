-- wrk script of bench/load_check.sh: one GET (with an optional JSON body)
-- at a paced rate, every answer checked for the success envelope.
--   LOAD_PATH    request target
--   LOAD_BODY    JSON body, may be empty
--   LOAD_RATE    requests a second over all connections
--   LOAD_CONNS   the connection count given to wrk (-c)
--   LOAD_NAME    label of the report lines

local path = os.getenv("LOAD_PATH")
local body = os.getenv("LOAD_BODY") or ""
local rate = tonumber(os.getenv("LOAD_RATE"))
local conns = tonumber(os.getenv("LOAD_CONNS"))
local name = os.getenv("LOAD_NAME") or path

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  first_bad = ""
  local headers = { ["Content-Type"] = "application/json" }
  req = wrk.format("GET", path, headers, body ~= "" and body or nil)
end

function request()
  return req
end

-- Each connection waits this long after an answer: conns connections then
-- make about `rate` requests a second between them.
function delay()
  return math.floor(conns * 1000 / rate)
end

function response(status, headers, resp)
  if status ~= 200 or not string.find(resp, '"errorNo":200', 1, true) then
    bad = bad + 1
    if first_bad == "" then first_bad = status .. " " .. string.sub(resp, 1, 200) end
  end
end

function done(summary, latency, requests)
  local bad_total, sample = 0, ""
  for _, t in ipairs(threads) do
    bad_total = bad_total + t:get("bad")
    local f = t:get("first_bad")
    if sample == "" and f ~= "" then sample = f end
  end
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %s requests=%d rate=%.1f/s non2xx=%d socket_errors=%d envelope_errors=%d\n",
    name, summary.requests, summary.requests / secs, e.status, socket_errors, bad_total))
  io.write(string.format("LATENCY %s p50=%.2fms p90=%.2fms p99=%.2fms p99.9=%.2fms max=%.2fms\n", name,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency:percentile(99.9) / 1000, latency.max / 1000))
  if sample ~= "" then io.write("FIRST_BAD " .. name .. " " .. sample .. "\n") end
end
