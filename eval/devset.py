"""The development set: music of a few Debian packages, without duplicates, split by song.

The manifest (eval/devset.json) names every track by package and path inside it (an
archive member as ARCHIVE!MEMBER), with its length, SHA-256, song and part. `build` makes
it from the packages; `Tracks` finds the manifest's tracks on disk again, fetching and
unpacking the packages into the work folder when needed (nothing is installed).
"""
import array
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import zipfile

PACKAGES = ["hyperrogue-music", "asc-music", "drascula-music", "0ad-data", "naev-data", "supertux-data",
            "supertuxkart-data", "widelands-data", "hedgewars-data", "freedroidrpg-data", "colobot-common-sounds"]
AUDIO = (".ogg", ".mp3", ".flac", ".wav", ".opus")
ARCHIVES = (".zip", ".pk3")
# Music is what lasts long enough in a folder named music, or anywhere in a music package; the
# games keep their sound effects, voices and ambience elsewhere.
MUSIC = re.compile(r"(^|/)music(/|$)", re.I)
SOUNDS = re.compile(r"(^|/)sounds?(/|$)", re.I)
MIN_SECONDS = 30.0
RATE = 11025
# Quieter than this a sample is silence: a track's sound is the span from its first louder
# sample to its last. Some tracks end in a minute of digital silence, which no listener
# would hold a phone to; excerpts are drawn from the sound, and MIN_SECONDS counts it.
SILENCE_DBFS = -60.0
# Two tracks sound the same when, of DEDUPE_EXCERPTS clean excerpts of each, at least
# SAME_EXCERPTS find the other at the score at which the matcher names a song. With the
# matcher the manifest was made with (score 10), different songs that merely share a tempo
# reached it on at most one; the pairs above scored up to 13 to 45.
DEDUPE_EXCERPTS = 12
DEDUPE_SECONDS = 10.0
SAME_EXCERPTS = 2
# Mixes and loops of one song share a name but for these words.
NAME_NOISE = re.compile(r"([_\- ]?(loop|looped|intro|outro|short|long|alt|mix|remix|edit|version|v\d+|old|new))+$")
PARTS = (("tune", 0.50), ("validation", 0.75), ("test", 1.0))
OUTSIDE_SHARE = 0.25  # of each part's songs, left out of its catalog to stand for songs not in it


def log(text):
    print(text, file=sys.stderr, flush=True)


def unit_hash(salt, key):
    """A number in [0, 1) fixed by the key alone."""
    return int(hashlib.sha256((salt + ":" + key).encode()).hexdigest()[:12], 16) / float(1 << 48)


def part_of(song):
    value = unit_hash("kestrel-part", song)
    return next(name for name, bound in PARTS if value < bound)


def in_catalog(song, outside_share=OUTSIDE_SHARE):
    """Whether the song goes into its part's catalog; by another hash, so that it does not
    follow the part."""
    return unit_hash("kestrel-outside", song) >= outside_share


def song_name(path):
    """The name of the song a track plays: its file name, lower case, without the words that
    tell one mix or loop of it from another."""
    stem = os.path.splitext(os.path.basename(path.split("!")[-1]))[0].lower()
    stem = re.sub(r"[^a-z0-9]+", "_", stem).strip("_")
    bare = NAME_NOISE.sub("", stem).strip("_")
    return bare or stem


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class PackageCache:
    """Debian packages downloaded (apt-get download) and unpacked in the work folder: only
    their audio files and archives, and the audio inside those archives."""

    def __init__(self, work):
        self.root = os.path.join(work, "packages")
        os.makedirs(self.root, exist_ok=True)

    def deb(self, package):
        found = [f for f in os.listdir(self.root) if f.startswith(package + "_") and f.endswith(".deb")]
        if not found:
            log("== fetching %s" % package)
            got = subprocess.run(["apt-get", "download", package], cwd=self.root, capture_output=True, text=True)
            if got.returncode != 0:
                sys.exit("apt-get download %s failed (apt-get update may help):\n%s" % (package, got.stderr))
            found = [f for f in os.listdir(self.root) if f.startswith(package + "_") and f.endswith(".deb")]
        if not found:
            sys.exit("apt-get download %s gave no package" % package)
        return os.path.join(self.root, sorted(found)[-1])

    def version(self, package):
        return os.path.basename(self.deb(package)).split("_")[1].replace("%3a", ":")

    def unpacked(self, package):
        """The folder the package's files are under (its own root)."""
        target = os.path.join(self.root, package)
        done = os.path.join(target, ".unpacked")
        if not os.path.exists(done):
            deb = self.deb(package)
            log("== unpacking %s" % package)
            os.makedirs(target, exist_ok=True)
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
            # tar names the patterns that match nothing in this package; that is no error here.
            subprocess.run(["tar", "-x", "-C", target, "--wildcards", "--no-anchored", "--ignore-case"] +
                           ["*" + e for e in AUDIO + ARCHIVES], stdin=tar.stdout, stderr=subprocess.DEVNULL, check=False)
            if tar.wait() != 0:
                sys.exit("dpkg-deb could not read %s" % deb)
            open(done, "w").close()
        return target

    def prepare(self, packages):
        """Fetches and unpacks the packages, a few at once."""
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(self.unpacked, packages))

    def file(self, package, path):
        """The track at `path` inside the package, on disk; members of archives are
        extracted on first use."""
        root = self.unpacked(package)
        if "!" not in path:
            return os.path.join(root, path)
        archive, member = path.split("!", 1)
        target = os.path.join(root + ".archives", archive, member)
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with zipfile.ZipFile(os.path.join(root, archive)) as z, open(target + ".part", "wb") as out:
                out.write(z.read(member))
            os.replace(target + ".part", target)
        return target

    def candidates(self, package):
        """Paths inside the package of every audio file that may be music."""
        root = self.unpacked(package)
        is_music = lambda path: MUSIC.search(path) or (package.endswith("-music") and not SOUNDS.search(path))
        found = []
        for folder, _, files in os.walk(root):
            for name in files:
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root)
                if os.path.islink(full):
                    continue
                if name.lower().endswith(AUDIO) and is_music(path):
                    found.append(path)
                elif name.lower().endswith(ARCHIVES):
                    with zipfile.ZipFile(full) as z:
                        found += [path + "!" + m for m in z.namelist()
                                  if m.lower().endswith(AUDIO) and is_music(m)]
        return sorted(found)


class PcmCache:
    """Whole tracks decoded once to mono 11025 Hz floats (kestrel-eval decode), by content."""

    def __init__(self, work, tool, jobs):
        self.root = os.path.join(work, "pcm")
        self.tool, self.jobs = tool, jobs
        os.makedirs(self.root, exist_ok=True)

    def path(self, sha):
        return os.path.join(self.root, sha + ".f32")

    def ensure(self, files_by_sha):
        todo = [(f, self.path(s)) for s, f in sorted(files_by_sha.items()) if not os.path.exists(self.path(s))]
        if todo:
            log("== decoding %d tracks" % len(todo))
            out = subprocess.run([self.tool, "decode", str(self.jobs)], input="".join("%s\t%s\n" % t for t in todo),
                                 capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                row = json.loads(line)
                if "error" in row:
                    log("cannot decode %s: %s" % (row["file"], row["error"]))

    def seconds(self, sha):
        path = self.path(sha)
        return os.path.getsize(path) / 4.0 / RATE if os.path.exists(path) else 0.0

    def sound(self, sha):
        """[first, last] second of the track's sound (see SILENCE_DBFS)."""
        samples = array.array("f")
        with open(self.path(sha), "rb") as f:
            samples.frombytes(f.read())
        loud = 10.0 ** (SILENCE_DBFS / 20.0)
        first = next((i for i, x in enumerate(samples) if abs(x) >= loud), len(samples))
        last = next((i for i in range(len(samples) - 1, first - 1, -1) if abs(samples[i]) >= loud), first)
        return [round(first / RATE, 3), round(min(last + 1, len(samples)) / RATE, 3)]


def mark_sound(tracks, pcm, dropped):
    """Each track's sound span; tracks with less than MIN_SECONDS of sound go to `dropped`."""
    kept = []
    for t in tracks:
        t["sound"] = pcm.sound(t["sha256"])
        if t["sound"][1] - t["sound"][0] >= MIN_SECONDS:
            kept.append(t)
        else:
            dropped.append({"package": t["package"], "path": t["path"], "sha256": t["sha256"],
                            "reason": "less than %g s of sound" % MIN_SECONDS, "sound": t["sound"]})
    return kept


def ingest(kestrel, catalog, files, jobs):
    """A fresh catalog of the files; returns their ids by file."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(catalog + suffix):
            os.remove(catalog + suffix)
    subprocess.run([kestrel, "ingest", "-j", str(jobs), "--catalog", catalog] + files, check=False,
                   stdout=subprocess.DEVNULL)
    listing = json.loads(subprocess.run([kestrel, "catalog", "--catalog", catalog, "list", "--json"],
                                        check=True, capture_output=True, text=True).stdout)
    return {t["source"]: t["id"] for t in listing}


class UnionFind:
    def __init__(self, keys):
        self.parent = {k: k for k in keys}

    def find(self, k):
        while self.parent[k] != k:
            self.parent[k] = self.parent[self.parent[k]]
            k = self.parent[k]
        return k

    def join(self, a, b):
        a, b = self.find(a), self.find(b)
        if a != b:
            self.parent[max(a, b)] = min(a, b)


def build(work, kestrel, tool, jobs, manifest_path):
    """Makes the manifest from the packages: every music track with 30 s of sound or more, exact copies (same bytes) and near ones (the same recording or mix
    found by the matcher) dropped, grouped into songs by name and by sound, split by song."""
    cache, pcm = PackageCache(work), PcmCache(work, tool, jobs)
    cache.prepare(PACKAGES)
    tracks, dropped, by_sha = [], [], {}
    for package in PACKAGES:
        for path in cache.candidates(package):
            file = os.path.realpath(cache.file(package, path))
            sha = sha256_of(file)
            track = {"package": package, "path": path, "sha256": sha, "file": file}
            if sha in by_sha:
                first = by_sha[sha]
                dropped.append({"package": package, "path": path, "sha256": sha, "reason": "same bytes",
                                "same_as": "%s:%s" % (first["package"], first["path"])})
                continue
            by_sha[sha] = track
            tracks.append(track)
    pcm.ensure({t["sha256"]: t["file"] for t in tracks})
    for t in tracks:
        t["duration"] = round(pcm.seconds(t["sha256"]), 3)
    tracks = mark_sound([t for t in tracks if t["duration"] >= MIN_SECONDS], pcm, dropped)
    log("== %d tracks of %.0f s of sound or more, %.1f hours; %d exact copies" %
        (len(tracks), MIN_SECONDS, sum(t["duration"] for t in tracks) / 3600,
         sum(d["reason"] == "same bytes" for d in dropped)))

    catalog = os.path.join(work, "dedupe.sqlite")
    ids = ingest(kestrel, catalog, [t["file"] for t in tracks], jobs)
    by_id = {}
    for t in tracks:
        t["id"] = ids.get(t["file"])
        if t["id"] is None:
            log("not ingested, left out: %s:%s" % (t["package"], t["path"]))
        else:
            by_id[t["id"]] = t
    tracks = [t for t in tracks if t["id"] is not None]
    out = subprocess.run([tool, "similar", catalog, str(jobs), str(DEDUPE_EXCERPTS), str(DEDUPE_SECONDS)],
                         input="".join("%d\t%s\n" % (t["id"], pcm.path(t["sha256"])) for t in tracks),
                         capture_output=True, text=True, check=True).stdout
    hits = {}
    for line in out.splitlines():
        row = json.loads(line)
        for c in row["top"]:
            if c["id"] != row["id"] and c["score"] >= row["threshold"]:
                pair = tuple(sorted((row["id"], c["id"])))
                hits[pair] = hits.get(pair, 0) + 1
    same = {p for p, n in hits.items() if n >= SAME_EXCERPTS}

    songs = UnionFind([t["id"] for t in tracks])
    first_by_name = {}  # versions of a song live in one package; other packages' `intro` is another song
    for t in tracks:
        name = (t["package"], song_name(t["path"]))
        if name in first_by_name:
            songs.join(t["id"], first_by_name[name])
        first_by_name.setdefault(name, t["id"])
    for a, b in same:
        songs.join(a, b)
    groups = {}
    for t in tracks:
        groups.setdefault(songs.find(t["id"]), []).append(t)

    kept = []
    for members in groups.values():
        song = min(song_name(t["path"]) for t in members)
        # The longest take of a recording stays; any that sounds the same as a kept one goes.
        mine = []
        for t in sorted(members, key=lambda t: (-t["duration"], t["package"], t["path"])):
            twin = next((k for k in mine if tuple(sorted((k["id"], t["id"]))) in same), None)
            if twin:
                dropped.append({"package": t["package"], "path": t["path"], "sha256": t["sha256"],
                                "reason": "sounds the same", "same_as": "%s:%s" % (twin["package"], twin["path"]),
                                "excerpts_named": hits[tuple(sorted((twin["id"], t["id"])))]})
            else:
                mine.append(t)
        for t in mine:
            t["song"] = song
            t["part"] = part_of(song)
            t["in_catalog"] = in_catalog(song)
        kept += mine
    kept.sort(key=lambda t: (t["package"], t["path"]))
    manifest = {
        "about": "Development set of the matcher; made by eval/run_eval.py --build-manifest (see eval/README.md)",
        "packages": {p: cache.version(p) for p in PACKAGES},
        "tracks": [{k: t[k] for k in ("package", "path", "duration", "sound", "sha256", "song", "part", "in_catalog")}
                   for t in kept],
        "dropped": sorted(dropped, key=lambda d: (d["package"], d["path"])),
    }
    write_manifest(manifest, manifest_path)
    for name, _ in PARTS:
        mine = [t for t in kept if t["part"] == name]
        log("%-10s %3d tracks, %3d songs, %.1f hours" % (name, len(mine), len({t["song"] for t in mine}),
                                                       sum(t["duration"] for t in mine) / 3600))
    log("dropped: %d (%d same bytes, %d sounding the same)" %
        (len(dropped), sum(d["reason"] == "same bytes" for d in dropped),
         sum(d["reason"] == "sounds the same" for d in dropped)))
    return manifest


def write_manifest(manifest, path):
    """One track per line, so that a change to the set reads as a short diff."""
    with open(path + ".part", "w") as f:
        f.write("{\n")
        f.write(' "about": %s,\n' % json.dumps(manifest["about"]))
        f.write(' "packages": %s,\n' % json.dumps(manifest["packages"], indent=None))
        for key in ("tracks", "dropped"):
            f.write(' "%s": [\n' % key)
            f.write(",\n".join("  " + json.dumps(t) for t in manifest[key]))
            f.write("\n ]%s\n" % ("," if key == "tracks" else ""))
        f.write("}\n")
    os.replace(path + ".part", path)


class Tracks:
    """The manifest's tracks on disk, each checked against its SHA-256."""

    def __init__(self, work, manifest_path):
        with open(manifest_path) as f:
            self.manifest = json.load(f)
        self.cache = PackageCache(work)

    def part(self, name):
        """The part's tracks. `song` says which tracks are one song when a name is given:
        the manifest's song within one package (two games' `intro` are two songs; their
        parts follow the manifest's name alone, `name`)."""
        mine = [dict(t) for t in self.manifest["tracks"] if name in ("all", t["part"])]
        self.cache.prepare(sorted({t["package"] for t in mine}))
        for t in mine:
            t["name"] = t["song"]
            t["song"] = "%s:%s" % (t["package"], t["song"])
            t["file"] = os.path.realpath(self.cache.file(t["package"], t["path"]))
            if not os.path.exists(t["file"]) or sha256_of(t["file"]) != t["sha256"]:
                have = self.cache.version(t["package"])
                want = self.manifest["packages"].get(t["package"])
                sys.exit("%s:%s is missing or differs from the manifest (package version %s here, %s in the "
                         "manifest)" % (t["package"], t["path"], have, want))
        return mine
