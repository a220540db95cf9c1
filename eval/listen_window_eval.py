#!/usr/bin/env python3
"""Past 30 s of listening: is asking with the latest 30 s worth it?

Listening asks with the recording's first 30 s; once it is longer, that code no longer
changes, so asking again only helps with another window. On one part of the development
set, 60 s excerpts (as run_eval.py makes them) are cut into the windows listening would ask
with, at 11025 Hz: the first T s for T = 5, 7, ..., 29 and 30 (the last request), then the
latest 30 s ending at T = 31, 33, ..., 59 and 60. Every window is queried as a client queries (kestrel-eval query).
Printed per condition: the share named right by 30 s and by 60 s with the latest window,
wrong names, and false names over every window of songs not in the catalog.

    eval/listen_window_eval.py [--part test] [--conditions snr5,snr0,phone] [--seed 1]
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # leave no cache folder in the checkout
import devset  # noqa: E402
import run_eval  # noqa: E402

EXCERPT = 60.0


def windows(excerpt):
    """(end second, start second, file) of every window listening would ask with."""
    base = os.path.splitext(excerpt)[0]
    cut = [(t, 0, "%s-first%d.wav" % (base, t)) for t in list(range(5, 30, 2)) + [30]]
    cut += [(t, t - 30, "%s-last%d.wav" % (base, t)) for t in list(range(31, int(EXCERPT), 2)) + [int(EXCERPT)]]
    return cut


def make_windows(excerpt):
    for _, start, target in windows(excerpt):
        seconds = int(os.path.basename(target).split("first")[-1][:-4]) if "-first" in target else 30
        if not os.path.exists(target):
            run_eval.run(["sox", excerpt, "-r", "11025", target, "trim", str(start), str(seconds)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    run_eval.common_arguments(parser, [p for p, _ in devset.PARTS])
    parser.add_argument("--conditions", default="snr5,snr0,phone")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    kestrel, tool = run_eval.built_tools(args.build, "kestrel", "kestrel-eval")
    conditions = args.conditions.split(",")

    tracks = devset.Tracks(args.work, args.manifest).part(args.part)
    inside = [t for t in tracks if t["in_catalog"]]
    catalog, ids = run_eval.catalog_for(kestrel, args.work, args.part, inside, args.jobs)
    song_of_id = {ids[t["file"]]: t["song"] for t in inside if t["file"] in ids}
    folder = os.path.join(args.work, "excerpts", args.part, str(args.seed))
    os.makedirs(folder, exist_ok=True)
    jobs, meta = run_eval.plan_excerpts(tracks, inside, [EXCERPT], conditions, (1, 1), args.seed, folder)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(run_eval.make_excerpt, [j for j in jobs if not os.path.exists(j[4])]))
        list(pool.map(make_windows, list(meta)))
    owner = {}
    for excerpt in meta:
        for end, _, target in windows(excerpt):
            owner[target] = (excerpt, end)
    out = subprocess.run([tool, "query", catalog, str(args.jobs)], input="\n".join(owner) + "\n", check=True,
                         capture_output=True, text=True).stdout
    answers = {}  # excerpt -> {end second: named song}
    for line in out.splitlines():
        row = json.loads(line)
        excerpt, end = owner[row["file"]]
        answers.setdefault(excerpt, {})[end] = song_of_id.get(row.get("answer")) if row.get("answer") is not None else None

    print("%d excerpts of %g s (%d tracks long enough)" % (len(meta), EXCERPT, len({m["track"] for m in meta.values()})))
    print("  %-9s %8s %13s %24s %6s %24s" % ("condition", "excerpts", "named by 30 s", "by 60 s, latest window",
                                            "wrong", "false names / windows"))
    for condition in conditions:
        mine = [e for e in meta if meta[e]["condition"] == condition]
        known = [e for e in mine if meta[e]["song"] in song_of_id.values()]
        outside = [e for e in mine if e not in known]

        def first_named(excerpt, last):
            named = [answers[excerpt][t] for t in sorted(answers[excerpt]) if t <= last and answers[excerpt][t]]
            return named[0] if named else None

        by30 = sum(1 for e in known if first_named(e, 30) == meta[e]["song"])
        by60 = sum(1 for e in known if first_named(e, 60) == meta[e]["song"])
        wrong = sum(1 for e in known if first_named(e, 60) not in (None, meta[e]["song"]))
        false = sum(1 for e in outside for t in answers[e] if answers[e][t])
        asked = sum(len(answers[e]) for e in outside)
        print("  %-9s %8d %13s %24s %6d %15d of %d" % (condition, len(known), run_eval.share(by30, len(known)),
                                                       run_eval.share(by60, len(known)), wrong, false, asked))
        for e in outside:
            for t in sorted(answers[e]):
                if answers[e][t]:
                    print("      false name: %s at %g s from %g s, window ending at %d s, as %s" %
                          (meta[e]["track"], meta[e]["seconds"], meta[e]["start"], t, answers[e][t]))


if __name__ == "__main__":
    main()
