#!/usr/bin/env python3
"""The batch converter against the ffmpeg tool, side by side in one run.

Runs the built cinnabrook-convert and the ffmpeg commands that make the same
AVI, each as a child process of its own (wall time, CPU time of every thread
and peak resident memory from wait4), and prints the ratios:

  all cores, 60 s 1080p30 H.264 and 30 s 2160p30: ours / decoding alone
      (ffmpeg -i CLIP -f null -)                                    target <= 1.3
  2 cores (taskset -c 0,1), 60 s 1080p30 and 60 s 576p25 MPEG-2: ours / the
      ffmpeg command                                                 target <= 0.85, 0.8
      ffmpeg -i CLIP -vf scale=W:H -c:v libxvid -bf 0 -b:v 144k
             -c:a libmp3lame -ar 22050 -ac 1 -b:a 32k OUT.avi
  peak memory, ours - the ffmpeg command: 2 cores                    target <= +25 MB
                                           all cores                 target <= +60 MB
  picture: luma SSIM at equal size (ffmpeg's -b:v moved until its file is
      within 3 % of ours) at 144, 320 and 1024 kbit/s on testsrc2, a
      mandelbrot zoom and testsrc2 with noise, frame by frame in decode order
      (both decoded to raw pictures, paired by their place) against a
      Lanczos scale of the source                                    target: ours >= ffmpeg's
  outputs: decode with ffmpeg -v error -xerror, MPEG-4 Simple Profile
      without B-frames, the same bytes on 1, 2 and all cores.

Medians of --rounds (3).  Clips are made with the ffmpeg tool once, in
$TMPDIR/cinna_convert_ratios; settings go to a private HOME there.  Opening
a clip is measured by preview_bench (it needs the program's window).

  convert_ratios.py [--build DIR] [--rounds N] [--only speed|picture|outputs]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CLIPS = {
    "1080p30": ("clip_1080p30_60s.mp4",
                ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset", "veryfast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest"]),
    "2160p30": ("clip_2160p30_30s.mp4",
                ["-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=30", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000:duration=30", "-c:v", "libx264", "-preset", "veryfast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest"]),
    "576p25": ("clip_576p25_60s.mpg",
               ["-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=60", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "mpeg2video", "-b:v", "5M", "-c:a",
                "mp2", "-b:a", "192k", "-ac", "2", "-shortest"]),
}
PICTURE_SOURCES = {
    "testsrc2": "testsrc2=size=1920x1080:rate=30:duration=10",
    "mandelbrot": "mandelbrot=size=1920x1080:rate=30,trim=duration=10",
    "noise": "testsrc2=size=1920x1080:rate=30:duration=10,noise=alls=20:allf=t",
}
RATES = [144, 320, 1024]


class Run:
    def __init__(self, ok, wall, cpu, peak_mb):
        self.ok, self.wall, self.cpu, self.peak_mb = ok, wall, cpu, peak_mb


def run(args, env=None):
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if p.returncode != 0:
        sys.stderr.write("failed: %s\n%s\n" % (" ".join(args), err[-2000:]))
    return Run(p.returncode == 0, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0)


FFMPEG = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"]
TWO_CORES = ["taskset", "-c", "0,1"]


class Bench:
    def __init__(self, build, work):
        self.convert = os.path.join(build, "app", "cinnabrook-convert")
        if not os.path.exists(self.convert):
            self.convert = os.path.join(build, "batch", "cinnabrook-convert")
        self.work = work
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))

    def clip(self, name):
        file, make = CLIPS[name]
        path = os.path.join(self.work, file)
        if not os.path.exists(path):
            part = os.path.join(self.work, "partial_" + file)
            if not run(FFMPEG + make + [part]).ok:
                sys.exit("the ffmpeg tool could not make " + file)
            os.rename(part, path)
        return path

    def picture_clip(self, name):
        path = os.path.join(self.work, "picture_%s.mp4" % name)
        if not os.path.exists(path):
            part = path + ".partial.mp4"
            if not run(FFMPEG + ["-f", "lavfi", "-i", PICTURE_SOURCES[name], "-c:v", "libx264", "-preset", "veryfast",
                                 "-crf", "16", "-pix_fmt", "yuv420p", part]).ok:
                sys.exit("the ffmpeg tool could not make " + path)
            os.rename(part, path)
        return path

    def ours(self, clip, out_dir, rate=144, prefix=(), audio=True):
        shutil.rmtree(out_dir, ignore_errors=True)
        args = list(prefix) + [self.convert, "-d", out_dir, "--video-bitrate", str(rate)]
        if not audio:
            args.append("--no-audio")
        r = run(args + [clip], env=self.env)
        outs = [os.path.join(out_dir, f) for f in os.listdir(out_dir)] if os.path.isdir(out_dir) else []
        return r, (outs[0] if outs else None)

    @staticmethod
    def size_of(avi):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", avi], capture_output=True, text=True).stdout
        w, h = out.strip().split(",")[:2]
        return int(w), int(h)

    def reference(self, clip, w, h, out, rate="144k", prefix=(), audio=True):
        a = ["-c:a", "libmp3lame", "-ar", "22050", "-ac", "1", "-b:a", "32k"] if audio else ["-an"]
        return run(list(prefix) + FFMPEG + ["-i", clip, "-vf", "scale=%d:%d" % (w, h), "-c:v", "libxvid", "-bf",
                                             "0", "-b:v", rate] + a + [out])

    def decode(self, clip):
        return run(FFMPEG + ["-i", clip, "-f", "null", "-"])


def luma_ssim(encoded, source, w, h):
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a.yuv"), os.path.join(d, "b.yuv")
        subprocess.run(FFMPEG + ["-i", encoded, "-map", "0:v:0", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p",
                                 "-f", "rawvideo", a], check=True)
        subprocess.run(FFMPEG + ["-i", source, "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                                 "scale=%d:%d:flags=lanczos" % (w, h), "-pix_fmt", "yuv420p", "-f", "rawvideo", b],
                       check=True)
        raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h)]
        out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin"] + raw + ["-i", a] + raw +
                             ["-i", b, "-lavfi", "[0:v][1:v]ssim=shortest=1", "-f", "null", "-"],
                             capture_output=True, text=True).stderr
        for line in out.splitlines():
            if "SSIM Y:" in line:
                return float(line.split("SSIM Y:")[1].split()[0])
    return -1.0


def speed(bench, rounds):
    f = {}

    def add(key, value):
        f.setdefault(key, []).append(value)

    for rnd in range(rounds):
        for name in ("1080p30", "2160p30", "576p25"):
            clip = bench.clip(name)
            out_dir = os.path.join(bench.work, "out_" + name)
            ours_all, avi = bench.ours(clip, out_dir)
            if not ours_all.ok or not avi:
                sys.exit("our conversion of %s failed" % name)
            w, h = bench.size_of(avi)
            theirs_out = os.path.join(bench.work, "ffmpeg_%s.avi" % name)
            theirs_all = bench.reference(clip, w, h, theirs_out)
            dec = bench.decode(clip)
            add(name + " all: ours/decode wall", ours_all.wall / dec.wall)
            add(name + " all: ours/decode CPU", ours_all.cpu / dec.cpu)
            add(name + " all: ours s", ours_all.wall)
            add(name + " all: decode s", dec.wall)
            add(name + " all: ours/ffmpeg wall", ours_all.wall / theirs_all.wall)
            add(name + " all: peak ours-ffmpeg MB", ours_all.peak_mb - theirs_all.peak_mb)
            if name != "2160p30":
                ours_two, _ = bench.ours(clip, out_dir, prefix=TWO_CORES)
                theirs_two = bench.reference(clip, w, h, theirs_out, prefix=TWO_CORES)
                add(name + " 2 cores: ours/ffmpeg wall", ours_two.wall / theirs_two.wall)
                add(name + " 2 cores: ours/ffmpeg CPU", ours_two.cpu / theirs_two.cpu)
                add(name + " 2 cores: ours s", ours_two.wall)
                add(name + " 2 cores: ffmpeg s", theirs_two.wall)
                add(name + " 2 cores: peak ours-ffmpeg MB", ours_two.peak_mb - theirs_two.peak_mb)
                add(name + " 2 cores: peak ours MB", ours_two.peak_mb)
        print("round %d of %d done" % (rnd + 1, rounds), flush=True)
    print("\n%d usable cores, load %s, medians of %d:" % (len(os.sched_getaffinity(0)), os.getloadavg(), rounds))
    print("| figure | median | all rounds |\n|---|---|---|")
    for key, values in f.items():
        print("| %s | %.2f | %s |" % (key, statistics.median(values), ", ".join("%.2f" % v for v in values)))


def picture(bench):
    print("| source | kbit/s | ours SSIM (KB) | ffmpeg SSIM (KB) at equal size | ours >= ffmpeg |\n|---|---|---|---|---|")
    met = True
    for name in PICTURE_SOURCES:
        clip = bench.picture_clip(name)
        for rate in RATES:
            _, avi = bench.ours(clip, os.path.join(bench.work, "pic_ours"), rate=rate, audio=False)
            w, h = bench.size_of(avi)
            ours_size = os.path.getsize(avi)
            ours = luma_ssim(avi, clip, w, h)
            theirs_out = os.path.join(bench.work, "pic_ffmpeg.avi")
            asked = float(rate)
            for _ in range(6):
                bench.reference(clip, w, h, theirs_out, rate="%dk" % max(8, round(asked)), audio=False)
                ratio = os.path.getsize(theirs_out) / ours_size
                if abs(ratio - 1) <= 0.03:
                    break
                asked /= ratio
            theirs = luma_ssim(theirs_out, clip, w, h)
            ok = ours >= theirs
            met = met and ok
            print("| %s | %d | %.4f (%.0f) | %.4f (%.0f) | %s |" %
                  (name, rate, ours, ours_size / 1024, theirs, os.path.getsize(theirs_out) / 1024,
                   "yes" if ok else "no"), flush=True)
    return met


def outputs(bench):
    clip = bench.clip("1080p30")
    sums = {}
    for label, prefix in (("1 core", ["taskset", "-c", "0"]), ("2 cores", TWO_CORES), ("all cores", [])):
        r, avi = bench.ours(clip, os.path.join(bench.work, "out_bytes"), prefix=prefix)
        with open(avi, "rb") as f:
            sums[label] = hashlib.md5(f.read()).hexdigest()
        decodes = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", avi, "-f", "null", "-"],
                                 capture_output=True, text=True)
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,profile,has_b_frames", "-of", "csv=p=0", avi],
                               capture_output=True, text=True).stdout.strip()
        print("%s: %s, decodes %s, %s" % (label, sums[label], "cleanly" if decodes.returncode == 0 and
                                          not decodes.stderr else "with errors", probe))
    print("same bytes on every core count: %s" % ("yes" if len(set(sums.values())) == 1 else "no"))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", choices=["speed", "picture", "outputs"])
    a = p.parse_args()
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "cinna_convert_ratios")
    os.makedirs(work, exist_ok=True)
    bench = Bench(os.path.abspath(a.build), work)
    if a.only in (None, "outputs"):
        outputs(bench)
    if a.only in (None, "picture"):
        picture(bench)
    if a.only in (None, "speed"):
        speed(bench, a.rounds)


if __name__ == "__main__":
    main()
