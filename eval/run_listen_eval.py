#!/usr/bin/env python3
"""Measures `kestrel listen` as a user meets it: answers while still listening.

On one part of the development set (eval/README.md), the songs run_eval.py puts in the
catalog are ingested and served by `kestrel serve` on loopback. One excerpt of every track
per condition (clean, white noise at 10/5/0 dB, the phone chain; made as run_eval.py makes
them, 31 s long) is played at real-time pace into the tests' capture path (a private audio
server whose microphone hears the file) while `kestrel listen --seconds 30` listens, several
at once. Printed per condition: the share named right within 30 s, the median seconds of
audio until the answer (an excerpt never named counts as beyond 30 s), wrong names, and for
songs not in the catalog the false names over all the requests their listening made.

    eval/run_listen_eval.py [--part test] [--excerpts 1] [--parallel 8] [--seed 1]
"""
import argparse
import concurrent.futures
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # leave no cache folder in the checkout
import devset  # noqa: E402
import run_eval  # noqa: E402

CONDITIONS = ["clean", "snr10", "snr5", "snr0", "phone"]
EXCERPT_SECONDS = 31.0
CEILING = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(kestrel, catalog, home):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    key = subprocess.run([kestrel, "serve", "--print-key"], env=env, check=True, capture_output=True,
                         text=True).stdout.strip()
    host = "127.0.0.1:%d" % free_port()
    service = subprocess.Popen([kestrel, "serve", "--catalog", catalog, "--listen", host], env=env,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "serve.log"), "w"))
    for _ in range(200):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", int(host.split(":")[1]))) == 0:
                return service, host, key
        time.sleep(0.05)
    service.kill()
    sys.exit("kestrel serve did not start; see %s" % os.path.join(home, "serve.log"))


def median_seconds(known):
    """The median seconds until the right name, unnamed excerpts counted beyond the ceiling."""
    times = sorted(r["seconds_heard"] if r["right"] else float("inf") for r in known)
    if not times:
        return "-"
    middle = statistics.median_low(times)
    return "> %g" % CEILING if middle == float("inf") else "%.1f" % middle


def tabulate(rows, conditions):
    lines = ["  %-9s %8s %14s %15s %6s %26s" % ("condition", "excerpts", "named (30 s)", "median seconds", "wrong",
                                               "false names / requests")]
    for condition in conditions:
        mine = [r for r in rows if r["condition"] == condition and "error" not in r]
        known = [r for r in mine if r["truth"]]
        outside = [r for r in mine if not r["truth"]]
        right = sum(1 for r in known if r["right"])
        wrong = sum(1 for r in known if r["named"] is not None and not r["right"])
        false = sum(1 for r in outside if r["named"] is not None)
        requests = sum(r.get("requests", 0) for r in outside)
        lines.append("  %-9s %8d %14s %15s %6d %17d of %d" % (condition, len(known), run_eval.share(right, len(known)),
                                                              median_seconds(known), wrong, false, requests))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    run_eval.common_arguments(parser, [p for p, _ in devset.PARTS])
    parser.add_argument("--conditions", default=",".join(CONDITIONS))
    parser.add_argument("--excerpts", type=int, default=1, help="excerpts per track and condition")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--parallel", type=int, default=8, help="excerpts played at once")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="for ingesting and cutting excerpts")
    args = parser.parse_args()

    kestrel, player = run_eval.built_tools(args.build, "kestrel", "kestrel-listen-play")
    conditions = args.conditions.split(",")
    os.makedirs(args.work, exist_ok=True)

    tracks = devset.Tracks(args.work, args.manifest).part(args.part)
    inside = [t for t in tracks if t["in_catalog"]]
    catalog, ids = run_eval.catalog_for(kestrel, args.work, args.part, inside, args.jobs)
    song_of_id = {ids[t["file"]]: t["song"] for t in inside if t["file"] in ids}

    folder = os.path.join(args.work, "excerpts", args.part, str(args.seed))
    os.makedirs(folder, exist_ok=True)
    jobs, meta = run_eval.plan_excerpts(tracks, inside, [EXCERPT_SECONDS], conditions, (args.excerpts, args.excerpts),
                                        args.seed, folder)
    print("== part %s: %d tracks, %d in the catalog; %d excerpts of %g s (%d tracks too short)" %
          (args.part, len(tracks), len(inside), len(jobs), EXCERPT_SECONDS,
           sum(1 for t in tracks if run_eval.sound_of(t)[1] - run_eval.sound_of(t)[0] < EXCERPT_SECONDS + 0.5)), flush=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(run_eval.make_excerpt, [j for j in jobs if not os.path.exists(j[4])]))

    home = os.path.join(args.work, "listen-service")
    os.makedirs(home, exist_ok=True)
    service, host, key = start_service(kestrel, catalog, home)
    rows = []
    results = os.path.join(args.work, "listen-results-%s-%d.jsonl" % (args.part, args.seed))
    written = open(results, "w")
    try:
        def play(target):
            out = subprocess.run([player, kestrel, host, key, target, "--seconds", str(CEILING)],
                                 capture_output=True, text=True).stdout
            row = json.loads(out.strip().splitlines()[-1]) if out.strip() else {"error": "no output"}
            # 0 named, 1 no match; anything else (a failed start, an error) is no measurement.
            if "error" not in row and row.get("exit") not in (0, 1):
                row["error"] = "kestrel listen exited %s" % row.get("exit")
            row.update(meta[target])
            return row

        print("== listening: %d excerpts, %d at once, at real-time pace" % (len(meta), args.parallel), flush=True)
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            for done, row in enumerate(pool.map(play, list(meta)), 1):
                row["truth"] = row["song"] in song_of_id.values()
                row["named"] = song_of_id.get(row.get("id"), "(unknown id)") if row.get("id") is not None else None
                row["right"] = row["named"] == row["song"]
                rows.append(row)
                written.write(json.dumps(row) + "\n")
                written.flush()
                if sys.stdout.isatty():
                    print("\r   %d/%d" % (done, len(meta)), end="", flush=True)
        if sys.stdout.isatty():
            print()
    finally:
        written.close()
        service.terminate()
        service.wait()

    errors = [r for r in rows if "error" in r]
    if errors:
        print("%d runs failed, e.g. %s" % (len(errors), errors[0]))
    lost = sum(1 for r in rows if r.get("lost"))
    late = sum(1 for r in rows if r.get("wall", 0) > CEILING + 10)
    print("every run: %s; recordings that lost frames: %d; runs over %g s of wall time: %d" %
          (results, lost, CEILING + 10, late))
    print()
    print(tabulate(rows, conditions))


if __name__ == "__main__":
    main()
