-- PUT /devices/:id over the seeded devices: a new name and status.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")
expect = 200
local ids, next_id, headers
local body = '{"name":"renamed by wrk","status_id":3}'

function init(args)
  ids = load_ids()
  headers = {["Content-Type"] = "application/json"}
  for name, value in pairs(wrk.headers) do headers[name] = value end
  next_id = index * 7919 % #ids
end

function request()
  next_id = next_id % #ids + 1
  return wrk.format("PUT", "/devices/" .. ids[next_id], headers, body)
end
