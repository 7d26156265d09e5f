#!/usr/bin/env python3
"""Expected fire times of scheduled tasks, computed with Python's zoneinfo.

Reads one JSON request from the file named by the first argument:
  {"zone": "America/New_York", "start": <unix s>, "end": <unix s>,
   "cases": [{"type": "daily", "time": "02:30"},
             {"type": "weekly", "time": "08:00", "days": [0, 3]},
             {"type": "at", "time": "02:30"}]}
and prints {"fires": [...]} with one list per case:
  daily, weekly: every fire instant t with start < t <= end, ascending;
  at: for every local date from the start's to the end's, [date, instant] of that
      date's occurrence of the time (null when it does not occur).

A wall-clock time occurs at its earliest instant when the clocks show it twice; when
the clocks skip it, at the first later minute that they show (within 240 minutes).
Weekdays count 0 = Sunday to 6 = Saturday.
"""
import json
import sys
from datetime import date, datetime, time, timedelta
from zoneinfo import ZoneInfo


def occurrence(zone, day, hour, minute):
    start = datetime.combine(day, time()) + timedelta(hours=hour, minutes=minute)
    for k in range(241):
        naive = start + timedelta(minutes=k)
        found = []
        for fold in (0, 1):
            u = int(naive.replace(tzinfo=zone, fold=fold).timestamp())
            back = datetime.fromtimestamp(u, zone).replace(tzinfo=None, fold=0)
            if back == naive:
                found.append(u)
        if found:
            return min(found)
    return None


def weekday(day):
    return (day.weekday() + 1) % 7  # Python's Monday = 0


def main():
    with open(sys.argv[1]) as f:
        req = json.load(f)
    zone = ZoneInfo(req["zone"])
    start, end = req["start"], req["end"]
    first = datetime.fromtimestamp(start, zone).date() - timedelta(days=1)
    last = datetime.fromtimestamp(end, zone).date() + timedelta(days=1)
    days = [first + timedelta(days=i) for i in range((last - first).days + 1)]
    out = []
    for case in req["cases"]:
        hour, minute = (int(x) for x in case["time"].split(":"))
        if case["type"] == "at":
            out.append([[d.isoformat(), occurrence(zone, d, hour, minute)] for d in days[1:-1]])
            continue
        fires = []
        for d in days:
            if case["type"] == "weekly" and weekday(d) not in case["days"]:
                continue
            t = occurrence(zone, d, hour, minute)
            if t is not None and start < t <= end:
                fires.append(t)
        out.append(sorted(fires))
    json.dump({"fires": out}, sys.stdout)


if __name__ == "__main__":
    main()
