#!/usr/bin/env python3
"""The task-list benchmark's client (bench/tasks drives it).

  tasks_driver.py seed FILE N         writes a task file of N waiting tasks
  tasks_driver.py add PORT COUNT TAG  COUNT "/AddCourse" on one kept-alive connection after a
                                      few untimed ones; prints median_ms, p90_ms, max_ms
  tasks_driver.py check PORT COUNT ID COUNT "/CheckProcessing?Processing=ID"; prints the same
"""
import http.client
import statistics
import sys
import time
import urllib.parse
from xml.sax.saxutils import escape


def task_params(tag, i):
    # The order of the keys "/AddCourse" stores.
    return "&".join(
        f"{k}={v}"
        for k, v in [
            ("RoomName", "BenchRoom"),
            ("IP", "127.0.0.1"),
            ("Port", "80"),
            ("Path", f"/nonexistent/kastrel-bench/{tag}/{i}"),
            ("ArrangeDate", "2026-12-18"),
            ("StartTime", "08:00:00"),
            ("StopTime", "09:00:00"),
            ("RoomID", "1"),
            ("IsDelete", "0"),
            ("ScheduleID", str(i)),
            ("ProcessingID", f"P-{tag}-{i}"),
            ("CourseName", f"Bench{i}"),
        ]
    )


def seed(path, n):
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<CourseInfo>\n  <CourseIndex>\n')
        for i in range(n):
            f.write(f"    <Info>{escape(task_params('seed', i))}&amp;CWName=</Info>\n")
        f.write("  </CourseIndex>\n</CourseInfo>\n")


def timed(port, paths, warmup=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    for n, path in enumerate(paths):
        t = time.perf_counter()
        conn.request("GET", path)
        res = conn.getresponse()
        res.read()
        if res.status != 200:
            sys.exit(f"tasks_driver: {path} answered {res.status}")
        if n >= warmup:
            times.append((time.perf_counter() - t) * 1000)
    conn.close()
    times.sort()
    return (
        f"median_ms={statistics.median(times):.3f} p90_ms={times[int(len(times) * 0.9)]:.3f}"
        f" max_ms={times[-1]:.3f}"
    )


def main():
    cmd = sys.argv[1]
    if cmd == "seed":
        seed(sys.argv[2], int(sys.argv[3]))
    elif cmd == "add":
        port, count, tag = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        paths = ["/AddCourse?" + urllib.parse.quote(task_params(tag, i), safe="=&/:") for i in range(count + 5)]
        print(timed(port, paths))
    elif cmd == "check":
        port, count, pid = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        print(timed(port, ["/CheckProcessing?Processing=" + urllib.parse.quote(pid)] * (count + 5)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
