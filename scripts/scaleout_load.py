#!/usr/bin/env python3
"""The load and the final check of scripts/scaleout.sh (standard library only).

  scaleout_load.py run --url URL --workers N --seconds S --out RECORD
      Logs in (ADMIN_PASSWORD from the environment), writes the start time to
      the file "started" beside RECORD, then runs N clients for S seconds:
      each creates devices, reads, updates and deletes its own ones and now
      and then lists them all. Every answer is recorded, and so is what each
      device must look like at the end; RECORD gets both as JSON.

  scaleout_load.py check --record RECORD --events EVENTS --lb URL URL...
      Checks the record against every instance URL and the balancer: each
      device created with 201 and not deleted is listed once and readable
      with its last confirmed values, each deleted one is gone, no device of
      the run is unknown or doubled, and requests were served in every second.
      Prints the figures; exits 1 when a check fails.
"""

import argparse
import http.client
import json
import os
import random
import sys
import threading
import time
import urllib.parse

OK = {"create": 201, "read": 200, "update": 200, "delete": 200, "list": 200}
TIMEOUT = 10  # seconds for one request
MAX_REQUESTS = 5_000_000  # a bound on the run whatever the speed
# Longest time without a served request that still counts as serving on: the
# cluster's pause while it declares a silent node gone (evs.suspect_timeout,
# 2 s), the new view, and slack for a busy machine.
MAX_PAUSE = 6.0


class Client:
    """One keep-alive HTTP connection, opened again after any failure."""

    def __init__(self, url, token=None):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.token = token
        self.conn = None

    def request(self, method, path, body=None):
        """(status, parsed JSON or None); status 0 when no answer came."""
        headers = {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=TIMEOUT)
            self.conn.request(method, path, body=data, headers=headers)
            answer = self.conn.getresponse()
            raw = answer.read()
            if answer.getheader("Connection", "").lower() == "close":
                self.close()
        except (OSError, http.client.HTTPException):
            self.close()
            return 0, None
        try:
            return answer.status, json.loads(raw) if raw else None
        except ValueError:
            return answer.status, None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def login(url, password, limit=30):
    client = Client(url)
    deadline = time.time() + limit
    while True:
        status, body = client.request("POST", "/login", {"username": "admin", "password": password})
        client.close()
        if status == 200 and body and "token" in body:
            return body["token"]
        if time.time() > deadline:
            sys.exit(f"login at {url} failed: status {status}, {body}")
        time.sleep(0.2)


# ---------------------------------------------------------------- run


class Worker(threading.Thread):
    def __init__(self, index, url, token, run_id, start, deadline, stop, budget):
        super().__init__(daemon=True)
        self.index = index
        self.client = Client(url, token)
        self.run_id = run_id
        self.start_time = start
        self.deadline = deadline
        self.stop = stop
        self.budget = budget
        self.rng = random.Random(index)
        self.log = []  # [seconds since start, op, status]
        self.devices = {}  # id -> expected state at the end
        self.live = []  # ids of own devices not (being) deleted
        self.unconfirmed_creates = []  # names whose create got no 201

    def call(self, op, method, path, body=None):
        status, answer = self.client.request(method, path, body)
        self.log.append([round(time.time() - self.start_time, 3), op, status])
        return status, answer

    def run(self):
        n = 0
        while time.time() < self.deadline and not self.stop.is_set():
            if not self.budget.acquire(blocking=False):
                break
            n += 1
            self.create(n)
            if self.live:
                self.read(self.rng.choice(self.live))
                self.update(self.rng.choice(self.live), n)
            if n % 4 == 0 and self.live:
                self.delete(self.live.pop(self.rng.randrange(len(self.live))))
            if n % 100 == 0:
                self.call("list", "GET", "/devices")
        self.client.close()

    def create(self, n):
        name = f"scaleout-{self.run_id}-{self.index}-{n}"
        body = {"name": name, "description": "scale-out load", "location": "start",
                "status_id": 1 + n % 4}
        status, answer = self.call("create", "POST", "/devices", body)
        if status == 201 and answer and "id" in answer:
            device_id = answer["id"]
            self.devices[device_id] = {"name": name, "location": "start", "location_sure": True,
                                       "deleted": False, "delete_sure": True}
            self.live.append(device_id)
        else:
            self.unconfirmed_creates.append(name)

    def read(self, device_id):
        status, answer = self.call("read", "GET", "/devices/" + device_id)
        if status == 200 and (not answer or answer.get("name") != self.devices[device_id]["name"]):
            # A wrong device is a failure of its own kind.
            self.log[-1][2] = -200

    def update(self, device_id, n):
        location = f"loc-{n}"
        status, _ = self.call("update", "PUT", "/devices/" + device_id, {"location": location})
        device = self.devices[device_id]
        if status == 200:
            device["location"], device["location_sure"] = location, True
        elif status == 0 or status >= 500:
            # The update may or may not have been applied.
            device["location_sure"] = False

    def delete(self, device_id):
        status, _ = self.call("delete", "DELETE", "/devices/" + device_id)
        device = self.devices[device_id]
        device["deleted"] = True
        device["delete_sure"] = status == 200


def run(args):
    password = os.environ.get("ADMIN_PASSWORD", "")
    token = login(args.url, password)
    run_id = "%x" % random.SystemRandom().getrandbits(32)
    start = time.time()
    started_file = os.path.join(os.path.dirname(os.path.abspath(args.out)), "started")
    with open(started_file + ".tmp", "w") as f:
        f.write(f"{start:.6f}\n")
    os.replace(started_file + ".tmp", started_file)

    stop = threading.Event()
    budget = threading.Semaphore(MAX_REQUESTS // 5)
    workers = [Worker(i, args.url, token, run_id, start, start + args.seconds, stop, budget)
               for i in range(args.workers)]
    for w in workers:
        w.start()
    try:
        for w in workers:
            w.join()
    except KeyboardInterrupt:
        stop.set()
        for w in workers:
            w.join()
    duration = time.time() - start

    record = {"run_id": run_id, "start": start, "duration": duration, "requests": [],
              "devices": {}, "unconfirmed_creates": []}
    for w in workers:
        record["requests"].extend(w.log)
        record["devices"].update(w.devices)
        record["unconfirmed_creates"].extend(w.unconfirmed_creates)
    with open(args.out, "w") as f:
        json.dump(record, f)
    print(f"load: {len(record['requests'])} requests by {args.workers} clients in {duration:.1f} s")


# ---------------------------------------------------------------- check


def check(args):
    with open(args.record) as f:
        record = json.load(f)
    start, duration = record["start"], record["duration"]
    prefix = f"scaleout-{record['run_id']}-"
    devices = record["devices"]
    unconfirmed = set(record["unconfirmed_creates"])
    problems = []

    # The loss windows, from the events file: seconds since the start.
    events = []
    with open(args.events) as f:
        for line in f:
            stamp, text = line.rstrip("\n").split(" ", 1)
            events.append((float(stamp) - start, text))
    def window(begin, end):
        times = dict((text, t) for t, text in events)
        return (times[begin], times[end]) if begin in times and end in times else None
    db_loss = window("kill database node 2", "database node 2 is synced")
    server_loss = window("stop server instance 3", "server instance 3 serves")
    if not db_loss or not server_loss:
        problems.append("the losses did not all happen during the load")
    # After a loss the balancer needs a few checks to see the instance again.
    grace = 5.0
    def inside(t, w):
        return w is not None and w[0] <= t <= w[1] + grace

    # ---- what the load saw
    by_op = {}
    failures = {"db": 0, "server": 0, "other": 0}
    failure_kinds = {}
    per_second = [0] * (int(duration) + 1)
    for t, op, status in record["requests"]:
        counts = by_op.setdefault(op, [0, 0])
        if status == OK[op]:
            counts[0] += 1
            per_second[min(int(t), len(per_second) - 1)] += 1
            continue
        counts[1] += 1
        kind = f"{op} {'no answer' if status == 0 else 'wrong device' if status == -200 else status}"
        failure_kinds[kind] = failure_kinds.get(kind, 0) + 1
        if inside(t, db_loss):
            failures["db"] += 1
        elif inside(t, server_loss):
            failures["server"] += 1
        else:
            failures["other"] += 1
    if failures["other"]:
        problems.append(f"{failures['other']} requests failed outside the losses")
    # Served means answered as intended; the pause is the longest time between
    # two such answers (the run's start and end count as answers).
    served_at = sorted([0.0, duration] + [t for t, op, status in record["requests"]
                                           if status == OK[op]])
    pause, pause_at = max((b - a, a) for a, b in zip(served_at, served_at[1:]))
    if pause > MAX_PAUSE:
        problems.append(f"no request was served for {pause:.1f} s from {pause_at:.1f} s on "
                        f"(at most {MAX_PAUSE:.0f} s allowed)")

    # ---- what every instance and the balancer hold now
    password = os.environ.get("ADMIN_PASSWORD", "")
    views = [("balancer", args.lb)] + [(f"instance {i + 1}", u) for i, u in enumerate(args.urls)]
    expected_live = {i: d for i, d in devices.items() if not d["deleted"]}
    reads = 0
    listed_sets = {}
    for label, url in views:
        client = Client(url, login(url, password))
        status, listing = client.request("GET", "/devices")
        if status != 200:
            problems.append(f"{label}: GET /devices answered {status}")
            continue
        listing = listing or []
        ids = [d["id"] for d in listing]
        mine = [d for d in listing if d["name"].startswith(prefix)]
        if len(ids) != len(set(ids)):
            problems.append(f"{label}: {len(ids) - len(set(ids))} device ids are listed twice")
        names = [d["name"] for d in mine]
        if len(names) != len(set(names)):
            problems.append(f"{label}: {len(names) - len(set(names))} devices of the run are doubled")
        for d in mine:
            if d["id"] in devices:
                continue
            if d["name"] not in unconfirmed:
                problems.append(f"{label}: unknown device {d['id']} {d['name']}")
        listed = {d["id"]: d for d in mine}
        listed_sets[label] = set(listed)
        for device_id, want in devices.items():
            if want["deleted"] and want["delete_sure"] and device_id in listed:
                problems.append(f"{label}: deleted device {device_id} is still listed")
            if not want["deleted"] and device_id not in listed:
                problems.append(f"{label}: device {device_id} ({want['name']}) is lost")
        # Each device on its own, through the read route.
        for device_id, want in devices.items():
            if want["deleted"] and not want["delete_sure"]:
                continue
            status, got = client.request("GET", "/devices/" + device_id)
            reads += 1
            if want["deleted"]:
                if status != 404:
                    problems.append(f"{label}: GET of deleted device {device_id} answered {status}")
            elif status != 200:
                problems.append(f"{label}: GET /devices/{device_id} answered {status}")
            elif got["name"] != want["name"]:
                problems.append(f"{label}: device {device_id} has the name {got['name']}")
            elif want["location_sure"] and got["location"] != want["location"]:
                problems.append(f"{label}: device {device_id} has location {got['location']}, "
                                f"not the confirmed {want['location']}")
        client.close()
    if len({frozenset(s) for s in listed_sets.values()}) > 1:
        problems.append("the instances list different devices")
    created_anyway = len(next(iter(listed_sets.values()), set()) - set(devices))

    # ---- figures
    total = sum(ok + bad for ok, bad in by_op.values())
    served = sum(ok for ok, _ in by_op.values())
    print()
    print("scale-out figures")
    print(f"  load:              {duration:.1f} s, {total} requests, {served} served "
          f"({served / max(duration, 1e-9):.0f}/s)")
    for op in ("create", "read", "update", "delete", "list"):
        ok, bad = by_op.get(op, [0, 0])
        print(f"    {op:<8} {ok:>8} served {bad:>6} failed")
    if db_loss:
        print(f"  database node 2:   down {db_loss[0]:.1f} s to {db_loss[1]:.1f} s, "
              f"{failures['db']} failed requests then (and {grace:.0f} s after)")
    if server_loss:
        print(f"  server instance 3: down {server_loss[0]:.1f} s to {server_loss[1]:.1f} s, "
              f"{failures['server']} failed requests then (and {grace:.0f} s after)")
    print(f"  failures outside:  {failures['other']}")
    for kind, n in sorted(failure_kinds.items()):
        print(f"    {kind}: {n}")
    print(f"  served per second: lowest {min(per_second[:-1] or [0])}, highest {max(per_second or [0])}")
    print(f"  longest pause:     {pause:.2f} s without a served request, from {pause_at:.1f} s on")
    print(f"  devices:           {len(devices)} created with 201, "
          f"{sum(d['deleted'] for d in devices.values())} deleted, {len(expected_live)} expected live, "
          f"{len(unconfirmed)} creates without 201 ({created_anyway} of them stored anyway)")
    print(f"  devices checked:   {len(views)} views (balancer and {len(args.urls)} instances), "
          f"{reads} single reads")
    if problems:
        print()
        for p in problems[:50]:
            print("FAIL: " + p)
        if len(problems) > 50:
            print(f"FAIL: ... and {len(problems) - 50} more")
        sys.exit(1)
    print("scale-out check passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("--url", required=True)
    p.add_argument("--workers", type=int, default=16)
    p.add_argument("--seconds", type=float, default=40)
    p.add_argument("--out", required=True)
    p = sub.add_parser("check")
    p.add_argument("--record", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--lb", required=True)
    p.add_argument("urls", nargs="+")
    args = parser.parse_args()
    run(args) if args.command == "run" else check(args)


if __name__ == "__main__":
    main()
