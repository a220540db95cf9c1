#!/usr/bin/env python3
"""Measures recognition of the local identification service on Debian's music packages.

Builds a catalog from hyperrogue-music and asc-music, cuts 10-second excerpts at seeded
random offsets, degrades them (white noise at 10/5/0 dB SNR, a 32 kbps MP3 re-encode, a
phone-like chain), adds excerpts of drascula-music (songs not in the catalog), queries each
excerpt exactly as a client would (file -> code string -> codes -> matcher) and prints the
table of recognition, wrong answers and false matches.

Thresholds are chosen on one half of the songs (catalogued and not) and checked on the
other half, both ways round; the matcher's built-in threshold is reported over all songs.

    eval/run_eval.py [--build build] [--work DIR] [--excerpts 6] [--seed 1] [--jobs N]

Needs sox and lame (scripts/install-deps) and the music (scripts/install-deps --music).
"""
import argparse
import concurrent.futures
import glob
import json
import os
import random
import re
import subprocess
import sys
import zlib

CATALOG_GLOBS = ["/usr/share/hyperrogue/music/*.ogg", "/usr/share/games/asc/music/*.mp3"]
OUTSIDE_GLOBS = ["/usr/share/scummvm/drascula/audio/*.ogg"]
# snrN: white noise over the whole excerpt at the song's own rate, N dB below its power (the
# usual definition; the generator's 11025 Hz band keeps about a quarter of that noise).
# bandN: the same SNR measured and mixed at 11025 Hz, so all of the noise is in the band the
# generator sees, about 6 dB harsher.
# phone: the song through a phone's 300-3400 Hz band into a small room, heard with the room's
# reverb and noise at 15 dB SNR over the whole excerpt; phoneband: the same chain with the
# noise measured and mixed at 11025 Hz.
CONDITIONS = ["clean", "snr10", "snr5", "snr0", "band10", "band5", "band0", "mp3", "phone", "phoneband"]
EXCERPT_SECONDS = 10.0
SAFETY = 1.4  # a chosen threshold sits this factor above the highest impostor


def songs(globs):
    found = sorted({os.path.realpath(p) for g in globs for p in glob.glob(g)})
    if not found:
        sys.exit("no songs found for %s: run scripts/install-deps --music" % globs)
    return found


def duration(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True)
    try:
        return float(out.stdout.strip())
    except ValueError:
        return 0.0


def rms(path):
    out = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    m = re.search(r"RMS\s+amplitude:\s+([0-9.eE+-]+)", out)
    return float(m.group(1)) if m else 0.0


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def add_noise(source, target, snr_db, seed, rate):
    """White noise at snr_db below the excerpt's own power at its own rate, mixed in without
    scaling."""
    level = rms(source)
    noise = target + ".noise.wav"
    # -R makes sox's noise repeatable; a seeded cut of a longer run varies it per excerpt.
    # Its level is measured rather than assumed, then scaled to the wanted SNR in the mix.
    skip = (seed % 1000) / 100.0
    run(["sox", "-R", "-n", "-r", str(rate), "-c", "1", noise, "synth", str(EXCERPT_SECONDS + skip),
         "whitenoise", "vol", "0.5", "trim", "%.2f" % skip])
    gain = level / (10 ** (snr_db / 20.0)) / max(rms(noise), 1e-9)
    run(["sox", "-R", "-m", "-v", "1", source, "-v", "%.6f" % gain, noise, target])
    os.remove(noise)


def make_excerpt(job):
    song, start, condition, target, seed = job
    if os.path.exists(target):
        return target
    base = target + ".clean.wav"
    # In-band noise is made at the generator's 11025 Hz; the rest keeps the song's 44100 Hz.
    rate = "11025" if condition.startswith("band") or condition == "phoneband" else "44100"
    # -R: sox's dither is seeded too, so a rerun makes the same excerpts bit for bit.
    run(["sox", "-R", song, "-r", rate, "-c", "1", base, "trim", "%.3f" % start, str(EXCERPT_SECONDS)])
    try:
        if condition == "clean":
            os.replace(base, target)
        elif condition.startswith(("snr", "band")):
            add_noise(base, target, float(re.sub(r"\D", "", condition)), seed, rate)
        elif condition == "mp3":
            run(["lame", "--quiet", "-b", "32", base, target])
        elif condition.startswith("phone"):
            band = target + ".band.wav"
            run(["sox", "-R", base, band, "sinc", "300-3400", "reverb", "40", "50", "20"])
            add_noise(band, target, 15.0, seed, rate)
            os.remove(band)
    finally:
        if os.path.exists(base):
            os.remove(base)
    return target


def half_of(song):
    return zlib.crc32(os.path.basename(song).encode()) % 2


def decide(row, threshold, margin):
    """The song the service would name at this threshold, or None."""
    top = row.get("top") or []
    if not top or top[0]["score"] < threshold:
        return None
    if len(top) > 1 and top[0]["score"] - top[1]["score"] < margin:
        return None
    return top[0]["id"]


def tabulate(rows, threshold, margin, title):
    lines = [title, "  %-8s %12s %8s" % ("condition", "recognised", "wrong")]
    for condition in CONDITIONS:
        mine = [r for r in rows if r["truth"] and r["condition"] == condition]
        named = [decide(r, threshold, margin) for r in mine]
        right = sum(1 for r, n in zip(mine, named) if n == r["truth"])
        wrong = sum(1 for r, n in zip(mine, named) if n is not None and n != r["truth"])
        lines.append("  %-8s %5d/%-4d %3.0f%% %8d" % (condition, right, len(mine), 100.0 * right / max(1, len(mine)), wrong))
    outside = [r for r in rows if not r["truth"]]
    false = sum(1 for r in outside if decide(r, threshold, margin) is not None)
    lines.append("  false matches on songs not in the catalog: %d of %d excerpts" % (false, len(outside)))
    return "\n".join(lines)


def impostor_threshold(rows, margin):
    """The lowest threshold at which no impostor (a song not in the catalog, or a wrong
    song) would be named, times the safety factor."""
    worst = 0.0
    for r in rows:
        top = r.get("top") or []
        if not top:
            continue
        if r["truth"] and top[0]["id"] == r["truth"]:
            continue
        if len(top) > 1 and top[0]["score"] - top[1]["score"] < margin:
            continue
        worst = max(worst, top[0]["score"])
    return worst * SAFETY


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--work", default=os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "kestrel-eval"))
    parser.add_argument("--excerpts", type=int, default=6, help="excerpts per song and condition")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--margin", type=float, default=1.0, help="lead over the second song (the matcher's)")
    args = parser.parse_args()

    kestrel = os.path.join(args.build, "bin", "kestrel")
    tool = os.path.join(args.build, "bin", "kestrel-eval")
    for binary in (kestrel, tool):
        if not os.access(binary, os.X_OK):
            sys.exit("%s is missing: build the project first (cmake --build %s)" % (binary, args.build))
    os.makedirs(args.work, exist_ok=True)
    catalog_songs, outside_songs = songs(CATALOG_GLOBS), songs(OUTSIDE_GLOBS)

    catalog = os.path.join(args.work, "catalog.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(catalog + suffix):
            os.remove(catalog + suffix)
    print("== ingest: %d songs" % len(catalog_songs), flush=True)
    subprocess.run([kestrel, "ingest", "-j", str(args.jobs), "--catalog", catalog] + catalog_songs,
                   check=False, stdout=subprocess.DEVNULL)
    listing = json.loads(subprocess.run([kestrel, "catalog", "--catalog", catalog, "list", "--json"],
                                        check=True, capture_output=True, text=True).stdout)
    ids = {t["source"]: t["id"] for t in listing}
    stats = json.loads(subprocess.run([kestrel, "catalog", "--catalog", catalog, "stats", "--json"],
                                      check=True, capture_output=True, text=True).stdout)
    missing = [s for s in catalog_songs if s not in ids]
    if missing:
        print("not ingested: %s" % missing)

    rng = random.Random(args.seed)
    # The full-band noise draws its seeds apart, so the other excerpts of a seed stay the same
    # as before it was added.
    extra_rng = random.Random(args.seed + 1000)
    drawn_first = ["clean", "band10", "band5", "band0", "mp3", "phoneband"]
    jobs, meta = [], {}
    excerpt_dir = os.path.join(args.work, "excerpts-%d-%d" % (args.seed, args.excerpts))
    os.makedirs(excerpt_dir, exist_ok=True)
    for song in catalog_songs + outside_songs:
        length = duration(song)
        if length < EXCERPT_SECONDS + 1:
            continue
        for e in range(args.excerpts):
            start = rng.uniform(0.0, length - EXCERPT_SECONDS - 0.1)
            seeds = {c: rng.randrange(1 << 30) for c in drawn_first}
            seeds.update({c: extra_rng.randrange(1 << 30) for c in CONDITIONS if c not in seeds})
            for condition in CONDITIONS:
                name = "%s-%d-%s%s" % (os.path.splitext(os.path.basename(song))[0], e, condition,
                                       ".mp3" if condition == "mp3" else ".wav")
                target = os.path.join(excerpt_dir, name)
                jobs.append((song, start, condition, target, seeds[condition]))
                meta[target] = {"song": song, "start": start, "condition": condition, "truth": ids.get(song, 0)}
    print("== excerpts: %d" % len(jobs), flush=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(make_excerpt, jobs))

    print("== queries", flush=True)
    out = subprocess.run([tool, "query", catalog, str(args.jobs)], input="\n".join(meta) + "\n",
                         check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        row = json.loads(line)
        row.update(meta[row["file"]])
        rows.append(row)
    errors = [r for r in rows if "error" in r]
    if errors:
        print("%d queries failed, e.g. %s" % (len(errors), errors[0]))
    with open(os.path.join(args.work, "results.jsonl"), "w") as results:
        for row in rows:
            results.write(json.dumps(row) + "\n")

    print()
    print("catalog: %d songs, %.2f hours, %.2f MB on disk, %.2f MB per hour of audio" %
          (stats["tracks"], stats["seconds"] / 3600, stats["file_bytes"] / 1e6, stats["megabytes_per_hour"]))
    times = sorted(r["ms"] for r in rows if "ms" in r)
    if times:
        print("matching time per query: median %.2f ms, 99th percentile %.2f ms" %
              (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]))
    print()
    for chosen in (0, 1):
        pick = [r for r in rows if half_of(r["song"]) == chosen]
        check = [r for r in rows if half_of(r["song"]) != chosen]
        threshold = impostor_threshold(pick, args.margin)
        print(tabulate(check, threshold, args.margin,
                       "threshold %.2f chosen on half %d, checked on half %d:" % (threshold, chosen, 1 - chosen)))
        print()
    built_in = rows
    named = sum(1 for r in rows if r.get("answer") is not None and not r["truth"])
    print("best candidate right, before any threshold:",
          "  ".join("%s %.0f%%" % (c, 100.0 * sum(1 for r in rows if r["truth"] and r["condition"] == c and r.get("top")
                                                   and r["top"][0]["id"] == r["truth"]) /
                                   max(1, sum(1 for r in rows if r["truth"] and r["condition"] == c)))
                    for c in CONDITIONS))
    print()
    print("the matcher's built-in threshold, all songs:")
    lines = []
    for condition in CONDITIONS:
        mine = [r for r in built_in if r["truth"] and r["condition"] == condition]
        right = sum(1 for r in mine if r.get("answer") == r["truth"])
        wrong = sum(1 for r in mine if r.get("answer") is not None and r.get("answer") != r["truth"])
        lines.append("  %-8s %5d/%-4d %3.0f%% %8d" % (condition, right, len(mine), 100.0 * right / max(1, len(mine)), wrong))
    print("  %-8s %12s %8s" % ("condition", "recognised", "wrong"))
    print("\n".join(lines))
    print("  false matches on songs not in the catalog: %d of %d excerpts" %
          (named, sum(1 for r in rows if not r["truth"])))


if __name__ == "__main__":
    main()
