-- POST /mqttping: publishes the time to the broker.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")
expect = 200
wrk.method = "POST"
