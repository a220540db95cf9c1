#!/usr/bin/env python3
"""Measures recognition of the local identification service on one part of the development set.

The set (eval/devset.json, see eval/README.md) is music of a few Debian packages split by song
into a tuning, a validation and a test part. On the chosen part, a share of the songs stands
for songs that are not in the catalog; the rest are ingested with `kestrel ingest`. Excerpts
of every song of the part are cut at seeded random offsets, degraded (white noise at 10/5/0
dB SNR, a 32 kbps MP3 re-encode, a phone-like chain), and queried exactly as a client
queries (file -> code string -> codes -> matcher). Printed per query length and condition:
the share named right, the share whose right song is ranked first before any threshold,
wrong names, and false names (names given to excerpts of songs not in the catalog).

    eval/run_eval.py [--part test] [--lengths 10,20] [--excerpts 8] [--seed 1] [--jobs N]
    eval/run_eval.py --build-manifest      # make eval/devset.json anew from the packages

Needs sox and lame (scripts/install-deps); the packages are fetched with apt-get download
into the work folder, nothing is installed.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # leave no cache folder in the checkout
import devset  # noqa: E402

# snrN: white noise over the whole excerpt at the song's own rate, N dB below the power of the
# excerpt's mono mix (the usual definition; the generator's 11025 Hz band keeps about a quarter
# of that noise). bandN: the same SNR measured and mixed at 11025 Hz, so all of the noise is in
# the band the generator sees, about 6 dB harsher. phone: the song through a phone's
# 300-3400 Hz band into a small room, heard with the room's reverb and noise at 15 dB SNR over
# the whole excerpt; phoneband: the same with the noise measured and mixed at 11025 Hz.
CONDITIONS = ["clean", "snr10", "snr5", "snr0", "mp3", "phone"]
MORE_CONDITIONS = ["band10", "band5", "band0", "phoneband"]


def rms(path):
    out = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    m = re.search(r"RMS\s+amplitude:\s+([0-9.eE+-]+)", out)
    return float(m.group(1)) if m else 0.0


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def add_noise(source, target, snr_db, seed, rate, seconds):
    """White noise at snr_db below the excerpt's own power at its own rate, mixed in without
    scaling."""
    level = rms(source)
    if level <= 0.0:
        # A silent excerpt: noise at a power relative to none is none (sox refuses a gain of 0).
        shutil.copyfile(source, target)
        return
    noise = target + ".noise.wav"
    # -R makes sox's noise repeatable; a seeded cut of a longer run varies it per excerpt.
    # Its level is measured rather than assumed, then scaled to the wanted SNR in the mix.
    skip = (seed % 1000) / 100.0
    run(["sox", "-R", "-n", "-r", str(rate), "-c", "1", noise, "synth", str(seconds + skip),
         "whitenoise", "vol", "0.5", "trim", "%.2f" % skip])
    gain = level / (10 ** (snr_db / 20.0)) / max(rms(noise), 1e-9)
    run(["sox", "-R", "-m", "-v", "1", source, "-v", "%.6f" % gain, noise, target])
    os.remove(noise)


def make_excerpt(job):
    """One excerpt file; kept when it is already there (written under a temporary name
    first, so a stopped run leaves no half file)."""
    song, start, seconds, condition, target, seed = job
    if os.path.exists(target):
        return target
    partial = os.path.join(os.path.dirname(target), "part-" + os.path.basename(target))
    base = partial + ".clean.wav"
    # In-band noise is made at the generator's 11025 Hz; the rest keeps the song's 44100 Hz.
    rate = "11025" if condition.startswith("band") or condition == "phoneband" else "44100"
    # -R: sox's dither is seeded too, so a rerun makes the same excerpts bit for bit.
    run(["sox", "-R", song, "-r", rate, "-c", "1", base, "trim", "%.3f" % start, str(seconds)])
    try:
        if condition == "clean":
            os.replace(base, partial)
        elif condition.startswith(("snr", "band")):
            add_noise(base, partial, float(re.sub(r"\D", "", condition)), seed, rate, seconds)
        elif condition == "mp3":
            run(["lame", "--quiet", "-b", "32", base, partial])
        elif condition.startswith("phone"):
            band = partial + ".band.wav"
            run(["sox", "-R", base, band, "sinc", "300-3400", "reverb", "40", "50", "20"])
            add_noise(band, partial, 15.0, seed, rate, seconds)
            os.remove(band)
        os.replace(partial, target)
    finally:
        if os.path.exists(base):
            os.remove(base)
    return target


def catalog_for(kestrel, work, part, tracks, jobs):
    """The part's catalog, ingested again when its songs or the ingesting program changed."""
    folder = os.path.join(work, "catalogs")
    os.makedirs(folder, exist_ok=True)
    catalog = os.path.join(folder, part + ".sqlite")
    stamp = {"tracks": sorted(t["sha256"] for t in tracks), "kestrel": os.path.getmtime(kestrel)}
    stamp_file = catalog + ".json"
    ids = None
    if os.path.exists(catalog) and os.path.exists(stamp_file):
        with open(stamp_file) as f:
            old = json.load(f)
        if old.get("stamp") == stamp:
            ids = old["ids"]
    if ids is None:
        print("== ingest: %d songs" % len(tracks), flush=True)
        ids = devset.ingest(kestrel, catalog, [t["file"] for t in tracks], jobs)
        with open(stamp_file, "w") as f:
            json.dump({"stamp": stamp, "ids": ids}, f)
    missing = [t["path"] for t in tracks if t["file"] not in ids]
    if missing:
        print("not ingested: %s" % missing)
    return catalog, ids


def sound_of(track):
    """The span excerpts are drawn from: the track's sound (devset.SILENCE_DBFS)."""
    return track.get("sound", [0.0, track["duration"]])


def plan_excerpts(tracks, inside, lengths, conditions, excerpts, seed, folder):
    """Every excerpt: its offset and noise seeds fixed by the seed, the song and the length
    alone, so that a song's excerpts do not change when others join the set. `excerpts`
    is (per catalogued track, per track outside the catalog)."""
    jobs, meta = [], {}
    for t in tracks:
        first, last = sound_of(t)
        for seconds in lengths:
            if last - first < seconds + 0.5:
                continue
            rng = random.Random("%d:%s:%g" % (seed, t["sha256"], seconds))
            for e in range(excerpts[0] if t in inside else excerpts[1]):
                start = rng.uniform(first, last - seconds - 0.1)
                seeds = {c: rng.randrange(1 << 30) for c in CONDITIONS + MORE_CONDITIONS}
                for condition in conditions:
                    # The start in the name, so that an excerpt cut before a change of the
                    # draw is never taken for the new one.
                    name = "%s-%gs-%d-%d-%s%s" % (t["sha256"][:16], seconds, e, round(start * 1000), condition,
                                                  ".mp3" if condition == "mp3" else ".wav")
                    target = os.path.join(folder, name)
                    jobs.append((t["file"], start, seconds, condition, target, seeds[condition]))
                    meta[target] = {"track": "%s:%s" % (t["package"], t["path"]), "song": t["song"],
                                    "sha256": t["sha256"], "start": round(start, 3), "seconds": seconds, "condition": condition}
    return jobs, meta


class ExcerptCodes:
    """The code string of every excerpt, made once from its file exactly as a client makes
    it (kestrel-eval codes) and kept in codes.jsonl beside; the audio, 1.3 MB a file, is
    removed after unless asked to stay. The code generator is bit-exact, so the codes stand
    for the excerpts for good."""

    BATCH = 1000

    def __init__(self, folder, tool, jobs, keep):
        self.path = os.path.join(folder, "codes.jsonl")
        self.tool, self.jobs, self.keep = tool, jobs, keep
        self.codes = {}
        if os.path.exists(self.path):
            with open(self.path) as f:
                for line in f:
                    try:
                        row = json.loads(line)
                    except ValueError:
                        continue  # a line cut short by a stopped run
                    self.codes[row["name"]] = row["code"]

    def code(self, target):
        return self.codes[os.path.basename(target)]

    def make(self, jobs):
        todo = [j for j in jobs if os.path.basename(j[4]) not in self.codes]
        print("== excerpts: %d (%d to make)" % (len(jobs), len(todo)), flush=True)
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool, open(self.path, "a") as out:
            for first in range(0, len(todo), self.BATCH):
                batch = todo[first:first + self.BATCH]
                files = list(pool.map(make_excerpt, batch))
                made = subprocess.run([self.tool, "codes", str(self.jobs)], input="".join(f + "\n" for f in files),
                                      check=True, capture_output=True, text=True).stdout
                for line in made.splitlines():
                    row = json.loads(line)
                    if "error" in row:
                        print("no code for %s: %s" % (row["file"], row["error"]))
                    name = os.path.basename(row["file"])
                    self.codes[name] = row["code"]
                    out.write(json.dumps({"name": name, "code": row["code"]}) + "\n")
                    if not self.keep:
                        os.remove(row["file"])
                out.flush()
                if sys.stdout.isatty():
                    print("\r   %d/%d" % (first + len(batch), len(todo)), end="", flush=True)
        if todo and sys.stdout.isatty():
            print()


def make_song_variant(job):
    """A whole song through the MP3 re-encode or the phone chain (the noise is the lab's),
    as a file for kestrel-eval decode."""
    song, kind, target = job
    if os.path.exists(target):
        return
    wav = target + ".wav"
    run(["sox", "-R", song, "-r", "44100", "-c", "1", wav])
    try:
        if kind == "mp3":
            run(["lame", "--quiet", "-b", "32", wav, target + ".part"])
        else:
            run(["sox", "-R", wav, "-t", "wav", target + ".part", "sinc", "300-3400", "reverb", "40", "50", "20"])
        os.replace(target + ".part", target)
    finally:
        os.remove(wav)


def write_lab_lists(work, part, tracks, inside, pcm, tool, jobs, variants):
    """The lists `kestrel-eval lab` reads (the part's decoded songs in and out of the
    catalog) and, when asked, every song through the MP3 and phone conditions beside them."""
    if variants:
        folder = os.path.join(work, "variants")
        os.makedirs(folder, exist_ok=True)
        song_jobs = [(t["file"], kind, os.path.join(folder, "%s.%s" % (t["sha256"], "mp3" if kind == "mp3" else "wav")))
                 for t in tracks for kind in ("mp3", "phone")]
        print("== whole songs through mp3 and phone: %d" % len(song_jobs), flush=True)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(make_song_variant, song_jobs))
        decoded = [(target, pcm.path("%s.%s" % (os.path.basename(target).split(".")[0], kind)))
                   for _, kind, target in song_jobs]
        todo = [d for d in decoded if not os.path.exists(d[1])]
        if todo:
            subprocess.run([tool, "decode", str(jobs)], input="".join("%s\t%s\n" % d for d in todo),
                           capture_output=True, text=True, check=True)
    lists = []
    for name, mine in (("inside", inside), ("outside", [t for t in tracks if t not in inside])):
        path = os.path.join(work, "lab-%s-%s.txt" % (part, name))
        with open(path, "w") as f:
            f.write("".join("%s\t%g\t%g\n" % ((pcm.path(t["sha256"]),) + tuple(sound_of(t))) for t in mine))
        lists.append(path)
    return lists


def serve_check(kestrel, tool, work, catalog, rows, jobs_by_target, codes, count, seed, threads):
    """Asks `kestrel serve` over HTTP, with `kestrel identify`, for a sample of the excerpts
    made anew, and counts the answers that agree with the evaluation's (and the code strings
    that equal the kept ones)."""
    folder = os.path.join(work, "serve-check")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    sample = random.Random(seed).sample(rows, min(count, len(rows)))
    files = {}
    for r in sample:
        job = jobs_by_target[r["file"]]
        files[r["file"]] = make_excerpt(job[:4] + (os.path.join(folder, os.path.basename(r["file"])),) + job[5:])
    made = subprocess.run([tool, "codes", str(threads)], input="".join(f + "\n" for f in files.values()),
                          check=True, capture_output=True, text=True).stdout
    fresh = {os.path.basename(json.loads(l)["file"]): json.loads(l)["code"] for l in made.splitlines()}
    same_codes = sum(1 for r in sample if fresh.get(os.path.basename(r["file"])) == codes.code(r["file"]))
    listing = json.loads(subprocess.run([kestrel, "catalog", "--catalog", catalog, "list", "--json"],
                                        check=True, capture_output=True, text=True).stdout)
    ids_of = {}
    for t in listing:
        ids_of.setdefault("%s - %s" % (t["artist"], t["title"]), set()).add(t["id"])
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CONFIG_HOME=os.path.join(folder, "config"))
    key = subprocess.run([kestrel, "serve", "--print-key"], env=env, check=True, capture_output=True,
                         text=True).stdout.strip()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    host = "127.0.0.1:%d" % port
    server = subprocess.Popen([kestrel, "serve", "--listen", host, "--catalog", catalog], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

        def ask(r):
            out = subprocess.run([kestrel, "identify", "--host", host, "--api-key", key, "--json", files[r["file"]]],
                                 env=env, capture_output=True, text=True).stdout.strip().splitlines()
            answer = json.loads(out[-1]) if out else {}
            if answer.get("outcome") == "song":
                return r["answer"] in ids_of.get(answer["status"], set())
            return r["answer"] is None and answer.get("outcome") == "no match"

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            agree = sum(pool.map(ask, sample))
    finally:
        server.terminate()
        server.wait()
    shutil.rmtree(folder, ignore_errors=True)
    return agree, same_codes, len(sample)


CONDITION_TITLES = {"clean": "clean", "snr10": "10 dB", "snr5": "5 dB", "snr0": "0 dB", "mp3": "MP3 32 kbps",
                    "phone": "phone chain", "band10": "10 dB in band", "band5": "5 dB in band",
                    "band0": "0 dB in band", "phoneband": "phone, in band"}


def summary(rows, lengths, conditions):
    """The same as one Markdown table: per length, the share named and ranked first per
    condition, and wrong and false names over all conditions."""
    lines = ["| query | | %s | wrong names | false names |" % " | ".join(CONDITION_TITLES[c] for c in conditions),
             "|---|---|%s---|---|" % ("---|" * len(conditions))]
    for seconds in lengths:
        mine = [r for r in rows if r["seconds"] == seconds]
        cells = {}
        for what in ("named", "first"):
            cells[what] = []
            for c in conditions:
                known = [r for r in mine if r["truth"] and r["condition"] == c]
                right = sum(1 for r in known if r[what] == r["song"])
                cells[what].append("%.1f %%" % (100.0 * right / len(known)) if known else "-")
        known = [r for r in mine if r["truth"]]
        outside = [r for r in mine if not r["truth"]]
        wrong = sum(1 for r in known if r["named"] not in (None, r["song"]))
        false = sum(1 for r in outside if r["named"] is not None)
        lines.append("| %g s | named | %s | %d of %d | %d of %d |" % (seconds, " | ".join(cells["named"]), wrong,
                                                                   len(known), false, len(outside)))
        lines.append("| %g s | ranked first | %s | | |" % (seconds, " | ".join(cells["first"])))
    return "\n".join(lines)


def share(part, whole):
    return "%5.1f %%" % (100.0 * part / whole) if whole else "    -  "


def tabulate(rows, lengths, conditions):
    """Per query length and condition: named right, ranked first, wrong names, false names."""
    lines = []
    for seconds in lengths:
        lines.append("%g s excerpts:" % seconds)
        lines.append("  %-10s %8s %9s %13s %7s %11s" % ("condition", "excerpts", "named", "ranked first",
                                                       "wrong", "false names"))
        for condition in conditions:
            mine = [r for r in rows if r["seconds"] == seconds and r["condition"] == condition]
            known = [r for r in mine if r["truth"]]
            outside = [r for r in mine if not r["truth"]]
            right = sum(1 for r in known if r["named"] == r["song"])
            first = sum(1 for r in known if r["first"] == r["song"])
            wrong = sum(1 for r in known if r["named"] not in (None, r["song"]))
            false = sum(1 for r in outside if r["named"] is not None)
            lines.append("  %-10s %8d %9s %13s %7d %5d of %d" % (condition, len(known), share(right, len(known)),
                                                                  share(first, len(known)), wrong, false, len(outside)))
    return "\n".join(lines)


CODE_UNITS_PER_SECOND = 1000 / 23  # a code's time unit is 23 ms


def bad_names(rows, track_of_id, pcm, tool):
    """Every wrong or false name, and whether the excerpt's song and the named song share
    the recording there (kestrel-eval recording: the band energies' correlation at the
    offset found, near 1 for one recording, near 0 for two), so that two songs that only
    sound alike are told from two that hold the same passage."""
    lines = []
    for r in rows:
        if r.get("named") in (None, r["song"]):
            continue
        found = next((c for c in r.get("top") or [] if c["id"] == r["answer"]), None)
        named = track_of_id.get(r["answer"])
        if found is None or named is None:
            continue
        at = found["offset"] / CODE_UNITS_PER_SECOND
        out = subprocess.run([tool, "recording", pcm.path(r["sha256"]), str(r["start"]), pcm.path(named["sha256"]),
                              "%.3f" % at, str(r["seconds"])], capture_output=True, text=True).stdout
        same = json.loads(out) if out.strip() else {"error": "no answer"}
        lines.append("%s %g s %s (%s, from %.1f s) named %s (S %.1f, at %.1f s): %s" % (
            "wrong" if r["truth"] else "false", r["seconds"], r["song"], r["condition"], r["start"], named["song"],
            found["score"], at, "recording correlation %.2f over %.0f s" % (same["correlation"], same["seconds"]) if "correlation" in same
            else same.get("error")))
    return lines


def common_arguments(parser, parts):
    """The options every evaluation script takes: where the build, the work folder and the
    manifest are, and which part of the development set."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.normpath(os.path.join(here, "..", "build")))
    parser.add_argument("--work", default=os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                       "kestrel-eval"))
    parser.add_argument("--manifest", default=os.path.join(here, "devset.json"))
    parser.add_argument("--part", default="test", choices=parts)


def built_tools(build, *names):
    """The paths of the named programs of the build, or an exit saying which is missing."""
    paths = [os.path.join(build, "bin", name) for name in names]
    for binary in paths:
        if not os.access(binary, os.X_OK):
            sys.exit("%s is missing: build the project first (cmake --build %s)" % (binary, build))
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common_arguments(parser, [p for p, _ in devset.PARTS] + ["all"])
    parser.add_argument("--build-manifest", action="store_true", help="make the manifest anew from the packages")
    parser.add_argument("--outside-share", type=float,
                        help="share of the part's songs left out of the catalog (default: the manifest's "
                             "in_catalog, made with %g)" % devset.OUTSIDE_SHARE)
    parser.add_argument("--lengths", default="10,20", help="excerpt lengths in seconds, e.g. 5,10,20,30")
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="of %s" % ",".join(CONDITIONS + MORE_CONDITIONS))
    parser.add_argument("--excerpts", type=int, default=8, help="excerpts per track, length and condition")
    parser.add_argument("--outside-excerpts", type=int,
                        help="the same for tracks outside the catalog (default --excerpts), to count false names")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--keep-excerpts", action="store_true",
                        help="keep the excerpts' audio files (else only their code strings stay)")
    parser.add_argument("--serve-check", type=int, default=0, metavar="N",
                        help="also ask kestrel serve for N of the excerpts and compare its answers")
    parser.add_argument("--lab-variants", action="store_true",
                        help="also put every song of the part through mp3 and phone for kestrel-eval lab")
    args = parser.parse_args()

    kestrel, tool = built_tools(args.build, "kestrel", "kestrel-eval")
    os.makedirs(args.work, exist_ok=True)
    if args.build_manifest:
        devset.build(args.work, kestrel, tool, args.jobs, args.manifest)
        return
    lengths = [float(x) for x in args.lengths.split(",")]
    conditions = args.conditions.split(",")
    unknown = [c for c in conditions if c not in CONDITIONS + MORE_CONDITIONS]
    if unknown:
        sys.exit("unknown conditions: %s" % unknown)

    tracks = devset.Tracks(args.work, args.manifest).part(args.part)
    inside = [t for t in tracks if (t["in_catalog"] if args.outside_share is None
                                    else devset.in_catalog(t["name"], args.outside_share))]
    print("== part %s: %d tracks (%d songs, %.1f hours), %d of them in the catalog (%d songs)" %
          (args.part, len(tracks), len({t["song"] for t in tracks}), sum(t["duration"] for t in tracks) / 3600,
           len(inside), len({t["song"] for t in inside})), flush=True)
    catalog, ids = catalog_for(kestrel, args.work, args.part, inside, args.jobs)
    song_of_id = {ids[t["file"]]: t["song"] for t in inside if t["file"] in ids}
    stats = json.loads(subprocess.run([kestrel, "catalog", "--catalog", catalog, "stats", "--json"],
                                      check=True, capture_output=True, text=True).stdout)

    pcm = devset.PcmCache(args.work, tool, args.jobs)
    pcm.ensure({t["sha256"]: t["file"] for t in tracks})
    lab_lists = write_lab_lists(args.work, args.part, tracks, inside, pcm, tool, args.jobs, args.lab_variants)

    folder = os.path.join(args.work, "excerpts", args.part, str(args.seed))
    os.makedirs(folder, exist_ok=True)
    jobs, meta = plan_excerpts(tracks, inside, lengths, conditions,
                               (args.excerpts, args.outside_excerpts or args.excerpts), args.seed, folder)
    codes = ExcerptCodes(folder, tool, args.jobs, args.keep_excerpts)
    codes.make(jobs)

    print("== queries", flush=True)
    out = subprocess.run([tool, "query", catalog, str(args.jobs)],
                         input="".join("%s\t%s\n" % (target, codes.code(target)) for target in meta),
                         check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        row = json.loads(line)
        row.update(meta[row["file"]])
        row["truth"] = row["song"] in song_of_id.values()
        top = row.get("top") or []
        row["first"] = song_of_id.get(top[0]["id"]) if top else None
        row["named"] = song_of_id.get(row["answer"]) if row.get("answer") is not None else None
        rows.append(row)
    errors = [r for r in rows if "error" in r]
    if errors:
        print("%d queries failed, e.g. %s" % (len(errors), errors[0]))
    results = os.path.join(args.work, "results-%s-%d.jsonl" % (args.part, args.seed))
    with open(results, "w") as f:
        for row in rows:
            f.write(json.dumps(row) + "\n")

    print()
    print("catalog: %d songs, %.2f hours, %.2f MB on disk, %.2f MB per hour of audio; %d excerpts of %d songs "
          "not in it" % (stats["tracks"], stats["seconds"] / 3600, stats["file_bytes"] / 1e6,
                         stats["megabytes_per_hour"], sum(1 for r in rows if not r["truth"]),
                         len({t["song"] for t in tracks}) - len(set(song_of_id.values()))))
    times = sorted(r["ms"] for r in rows if "ms" in r)
    if times:
        print("matching time per query: median %.2f ms, 99th percentile %.2f ms" %
              (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]))
    print("every query's candidates: %s" % results)
    print("in memory (the lab makes its own catalog): %s lab %s %s %s EXCERPTS SEED 0.25 12" %
          (tool, os.path.join(args.work, "lab.sqlite"), lab_lists[0], lab_lists[1]))
    print()
    print(tabulate(rows, lengths, conditions))
    print()
    print(summary(rows, lengths, conditions))
    bad = bad_names(rows, {ids[t["file"]]: t for t in inside if t["file"] in ids}, pcm, tool)
    if bad:
        print()
        print("bad names:")
        print("\n".join("  " + line for line in bad))
    if args.serve_check:
        agree, same_codes, asked = serve_check(kestrel, tool, args.work, catalog, [r for r in rows if "error" not in r],
                                               {j[4]: j for j in jobs}, codes, args.serve_check, args.seed, args.jobs)
        print()
        print("kestrel serve, asked by kestrel identify over HTTP: %d of %d answers as the evaluation's; "
              "the excerpts made anew give the kept code string for %d of %d" % (agree, asked, same_codes, asked))


if __name__ == "__main__":
    main()
