-- GET /devices/:id over the seeded devices.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")
expect = 200
local ids, next_id

function init(args)
  ids = load_ids()
  next_id = index * 7919 % #ids
end

function request()
  next_id = next_id % #ids + 1
  return wrk.format("GET", "/devices/" .. ids[next_id])
end
