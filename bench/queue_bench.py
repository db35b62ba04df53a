"""Dequeues per second when 8 processes drain one persistent trial queue.

Each queue starts with --ids waiting trial ids; --processes workers dequeue
until the queue is empty. Beside each row, a plain Python loop drains an equal
queue in the same way: for SQLite the same "BEGIN IMMEDIATE", DELETE ...
RETURNING and COMMIT through the sqlite3 module (same table, same file
layout), for the directory queue os.listdir, sorting and os.rename into
"processing" (a lost race goes on to the next name).

    PYTHONPATH=build/bench/python:. .venv/bin/python bench/queue_bench.py [--ids 10000] [--processes 8] [--kinds sqlite,directory]

Not a test: it prints a table and checks nothing but the totals.
"""

import argparse
import os
import sqlite3
import sys
import tempfile

from _process_driver import run_workers, timed_loop, wall_seconds

NAMESPACE = "bench"
DEQUEUE_SQL = (
    "DELETE FROM trial_queue\n"
    "                 WHERE rowid = (\n"
    "                     SELECT rowid FROM trial_queue \n"
    "                     WHERE namespace = ? \n"
    "                     ORDER BY enqueued_at ASC, sequence ASC\n"
    "                     LIMIT 1\n"
    "                 )\n"
    "                 RETURNING trial_id")


# --- workers (run in their own processes) ------------------------------------------


def volmera_loop(kind, place):
    import volmera
    queue = volmera.SQLite3TrialQueue(place, NAMESPACE) if kind == "sqlite" else volmera.DirectoryTrialQueue(place)

    def loop():
        count = 0
        while queue.dequeue() is not None:
            count += 1
        return count

    return loop


def plain_sqlite_loop(place):
    # SQLite's own busy wait is not fair under 8 writers; a long time-out keeps
    # the plain loop from failing where the queue's own busy handler would not.
    conn = sqlite3.connect(place, timeout=120.0, isolation_level=None)

    def loop():
        count = 0
        while True:
            conn.execute("BEGIN IMMEDIATE")
            row = conn.execute(DEQUEUE_SQL, (NAMESPACE,)).fetchone()
            if row is None:
                conn.execute("ROLLBACK")
                return count
            conn.execute("COMMIT")
            count += 1

    return loop


def plain_directory_loop(place):
    pending, processing = os.path.join(place, "pending"), os.path.join(place, "processing")

    def loop():
        count = 0
        while True:
            for name in sorted(os.listdir(pending)):
                try:
                    os.rename(os.path.join(pending, name), os.path.join(processing, name))
                except FileNotFoundError:
                    continue
                int(name.split("_")[2])
                count += 1
                break
            else:
                return count

    return loop


def worker_main(argv):
    impl, kind, place, go = argv
    if impl == "volmera":
        loop = volmera_loop(kind, place)
    else:
        loop = plain_sqlite_loop(place) if kind == "sqlite" else plain_directory_loop(place)
    timed_loop(go, loop)


# --- the driver ---------------------------------------------------------------------


def fill_sqlite(place, n_ids):
    import volmera
    volmera.SQLite3TrialQueue(place, NAMESPACE)  # creates the table and its index
    with sqlite3.connect(place) as conn:
        conn.executemany("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES (?, ?, ?, 0)",
                         ((NAMESPACE, i, i) for i in range(n_ids)))


def fill_directory(place, n_ids):
    for sub in ("pending", "processing"):
        os.makedirs(os.path.join(place, sub))
    for i in range(n_ids):
        name = f"{i:032x}_{0:016x}_{i:010d}"
        os.close(os.open(os.path.join(place, "pending", name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))


def drain(impl, kind, place, n_processes):
    go = place + ".go"
    outputs = run_workers([[os.path.abspath(__file__), "--worker", impl, kind, place, go]
                           for _ in range(n_processes)], go, f"{impl} {kind}")
    spans = [(float(start), float(end)) for start, end, _ in outputs]
    return wall_seconds(spans), sum(int(count) for _, _, count in outputs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ids", type=int, default=10000, help="waiting ids at the start")
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--kinds", default="sqlite,directory")
    args = parser.parse_args()

    print(f"{args.processes} processes draining {args.ids} queued ids from one queue")
    header = (f"{'queue':>9} {'seconds':>8} {'dequeues/s':>11} {'plain seconds':>13} {'plain dequeues/s':>16} "
              f"{'volmera/plain':>13}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as workdir:
        for kind in args.kinds.split(","):
            fill = fill_sqlite if kind == "sqlite" else fill_directory
            suffix = ".db" if kind == "sqlite" else ""
            rates = {}
            for impl in ("volmera", "plain"):
                place = os.path.join(workdir, f"{impl}-{kind}{suffix}")
                fill(place, args.ids)
                seconds, total = drain(impl, kind, place, args.processes)
                if total != args.ids:
                    raise SystemExit(f"{impl} {kind}: {total} dequeues for {args.ids} ids")
                rates[impl] = (seconds, args.ids / seconds)
            (seconds, rate), (plain_seconds, plain_rate) = rates["volmera"], rates["plain"]
            print(f"{kind:>9} {seconds:>8.2f} {rate:>11.1f} {plain_seconds:>13.2f} {plain_rate:>16.1f} "
                  f"{rate / plain_rate:>13.2f}")
    print("volmera/plain at or above 1/1.5 = 0.67 meets the goal (within 1.5x of the plain loop).")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2:])
    else:
        main()
