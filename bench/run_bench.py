#!/usr/bin/env python3
"""Quillory against the `ffmpeg` command doing the same split, and against the cost of decoding alone.

Run from a fresh clone after `make build` (or simply `make bench`):

    python3 bench/run_bench.py [--runs N] [--only NAME ...] [--skip-memory-check]

Inputs are made once with the ffmpeg command and kept in bench/.inputs/ (ignored by git; delete the
folder to make them anew). For each input the script runs, alternately and after one warm-up round,
build/quillory without and with the down-mix, the ffmpeg split (one 16-bit mono WAV per channel of
the first audio stream, through the channelsplit filter) and bench's decode_floor (the project's own
decoding layer decoding to the end, writing nothing). Every run writes into an empty directory on
the same disk as the inputs. It reports median wall times, the ratios quillory / ffmpeg and
quillory / floor taken run by run (median of the pairs), and the peak resident memory of each
process (getrusage of the child). Then it checks that quillory's peak memory stays flat between a
5-minute and a 60-minute input of the same kind.

Exit status: 0 when every target is met, 1 when one is missed, 2 when something could not run.
Timings are not tests: this is `make bench`, never part of `make test`.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
QUILLORY = os.path.join(BUILD_DIR, "quillory")
DECODE_FLOOR = os.path.join(BUILD_DIR, "bench", "decode_floor")
INPUT_DIR = os.path.join(ROOT, "bench", ".inputs")

# Targets, as ratios measured in one run on one machine.
TARGET_FFMPEG_RATIO_PCM = 0.35         # WAV and FLAC inputs
TARGET_FFMPEG_RATIO_COMPRESSED = 0.6   # AAC and MP3 inputs
TARGET_FLOOR_RATIO = 1.3               # compressed inputs only
TARGET_MEMORY_RATIO = 0.75             # every input
TARGET_MEMORY_GROWTH_KIB = 1024        # 5-minute against 60-minute input

FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]


# --- inputs -----------------------------------------------------------------------------------

def Voice(base_hz, notes_per_second, step, amplitude, tremolo_hz, noise_seed):
    """One channel of music-like content: a stepping melody with tremolo, a slower bass line a
    fifth or an octave below, and some noise, so that the encoders do realistic work."""
    melody = (f"{amplitude}*sin(2*PI*t*{base_hz}*pow(2,mod(floor(t*{notes_per_second})*{step},12)/12))"
              f"*(0.6+0.4*sin(2*PI*t*{tremolo_hz}))")
    bass = f"0.2*sin(2*PI*t*{base_hz / 2}*pow(2,mod(floor(t*{notes_per_second}/8)*{12 - step},12)/12))"
    noise = f"0.05*(2*random({noise_seed})-1)"
    return f"{melody}+{bass}+{noise}"


STEREO_VOICES = [Voice(220, 4, 7, 0.3, 0.3, 0), Voice(330, 3, 5, 0.3, 0.2, 1)]
SURROUND_VOICES = [  # FL FR FC LFE SL SR
    Voice(220, 4, 7, 0.3, 0.3, 0), Voice(330, 3, 5, 0.3, 0.2, 1), Voice(262, 2, 7, 0.35, 0.1, 2),
    "0.4*sin(2*PI*t*45*pow(2,mod(floor(t/2)*5,12)/12))+0.02*(2*random(3)-1)",
    Voice(392, 5, 5, 0.2, 0.5, 4), Voice(294, 6, 7, 0.2, 0.4, 5),
]


def Lavfi(voices, rate, layout, seconds):
    return ["-f", "lavfi", "-i", f"aevalsrc=exprs='{'|'.join(voices)}':s={rate}:d={seconds}:c={layout}"]


class Input:
    def __init__(self, name, kind, layout, make, sources=()):
        self.name = name              # file name in bench/.inputs
        self.kind = kind              # "pcm" or "compressed": which targets apply
        self.layout = layout          # channel layout of the ffmpeg split
        self.make = make              # ffmpeg arguments after the common ones, without the output
        self.sources = sources        # inputs that must exist before this one is made

    @property
    def path(self):
        return os.path.join(INPUT_DIR, self.name)

    @property
    def channels(self):
        return {"stereo": 2, "5.1": 6}[self.layout]


def InputPath(name):
    return os.path.join(INPUT_DIR, name)


STEREO_WAV = "stereo-30min.wav"
SURROUND_FLAC = "surround-20min.flac"

TIMED_INPUTS = [
    Input(STEREO_WAV, "pcm", "stereo",
          Lavfi(STEREO_VOICES, 44100, "stereo", 1800) + ["-c:a", "pcm_s16le"]),
    Input("stereo-30min-aac.m4a", "compressed", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "aac", "-b:a", "160k"], (STEREO_WAV,)),
    Input("stereo-30min.mp3", "compressed", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libmp3lame", "-b:a", "192k"], (STEREO_WAV,)),
    Input("stereo-30min-64k.mp3", "compressed", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libmp3lame", "-b:a", "64k"], (STEREO_WAV,)),
    Input("stereo-30min.ogg", "compressed", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libvorbis", "-q:a", "5"], (STEREO_WAV,)),
    Input(SURROUND_FLAC, "pcm", "5.1",
          Lavfi(SURROUND_VOICES, 48000, "5.1", 1200) + ["-c:a", "flac", "-sample_fmt", "s16"]),
    Input("surround-20min-aac.m4a", "compressed", "5.1",
          ["-i", InputPath(SURROUND_FLAC), "-c:a", "aac", "-b:a", "384k"], (SURROUND_FLAC,)),
]

# Pairs of the same kind, 5 and 60 minutes, cut from or looped out of the timed inputs.
MEMORY_INPUTS = [
    (Input("stereo-5min.wav", "pcm", "stereo", ["-i", InputPath(STEREO_WAV), "-t", "300", "-c", "copy"],
           (STEREO_WAV,)),
     Input("stereo-60min.wav", "pcm", "stereo",
           ["-stream_loop", "1", "-i", InputPath(STEREO_WAV), "-c", "copy"], (STEREO_WAV,))),
    (Input("stereo-5min.mp3", "compressed", "stereo",
           ["-i", InputPath("stereo-30min.mp3"), "-t", "300", "-c", "copy"], ("stereo-30min.mp3",)),
     Input("stereo-60min.mp3", "compressed", "stereo",
           ["-stream_loop", "1", "-i", InputPath("stereo-30min.mp3"), "-c", "copy"], ("stereo-30min.mp3",))),
]


def MakeInputs(inputs):
    """Makes each missing input once, in parallel where one does not need another. A file is
    written under a temporary name and renamed when complete, so an interrupted run never leaves a
    truncated input behind."""
    os.makedirs(INPUT_DIR, exist_ok=True)
    pending = [i for i in inputs if not os.path.exists(i.path)]
    if not pending:
        return
    print(f"Making inputs in {INPUT_DIR} (once): {', '.join(i.name for i in pending)}", flush=True)

    def Make(item):
        partial = os.path.join(INPUT_DIR, ".partial-" + item.name)
        command = FFMPEG + item.make + [partial]
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"making {item.name} failed: {' '.join(command)}\n{result.stderr}")
        os.replace(partial, item.path)

    made = {i.name for i in inputs if os.path.exists(i.path)}
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        while pending:
            ready = [i for i in pending if all(s in made for s in i.sources)]
            if not ready:
                raise RuntimeError("inputs wait for each other: " + ", ".join(i.name for i in pending))
            for item in ready:
                pending.remove(item)
            for item, future in [(i, pool.submit(Make, i)) for i in ready]:
                future.result()
                made.add(item.name)
    print(f"Inputs made in {time.monotonic() - started:.0f} s.", flush=True)


# --- running and measuring -------------------------------------------------------------------

class Outcome:
    def __init__(self, seconds, peak_kib):
        self.seconds = seconds
        self.peak_kib = peak_kib


def Measure(command, out_dir):
    """Runs `command` with its standard streams away from any terminal; returns its wall time and
    its peak resident set (ru_maxrss of that child alone, in KiB)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, cwd=out_dir)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    if process.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} exited with {process.returncode}:\n"
                           f"{stderr.decode(errors='replace')}")
    return Outcome(seconds, usage.ru_maxrss)


def FfmpegSplit(item, out_dir):
    pads = "".join(f"[c{n}]" for n in range(item.channels))
    command = FFMPEG + ["-i", item.path, "-filter_complex",
                        f"[0:a:0]channelsplit=channel_layout={item.layout}{pads}"]
    for n in range(item.channels):
        command += ["-map", f"[c{n}]", "-c:a", "pcm_s16le", os.path.join(out_dir, f"Channel_{n + 1}.wav")]
    return command


def CheckOutputs(variant, item, out_dir):
    """A run that exited 0 but wrote the wrong set of files would make its timing meaningless."""
    expected = {f"Channel_{n + 1}.wav" for n in range(item.channels)}
    if variant == "quillory+mix":
        expected.add("CombinedMono.wav")
    found = set(os.listdir(out_dir))
    if found != expected or any(os.path.getsize(os.path.join(out_dir, f)) <= 44 for f in found):
        raise RuntimeError(f"{variant} on {item.name} wrote {sorted(found)}, expected {sorted(expected)}")


def Commands(item, out_dir):
    return {
        "ffmpeg": FfmpegSplit(item, out_dir),
        "quillory": [QUILLORY, item.path, out_dir],
        "quillory+mix": [QUILLORY, item.path, out_dir, "true"],
        "floor": [DECODE_FLOOR, item.path],
    }


def RunOnce(variant, item, scratch):
    out_dir = tempfile.mkdtemp(prefix=variant.replace("+", "-") + "-", dir=scratch)
    try:
        outcome = Measure(Commands(item, out_dir)[variant], out_dir)
        if variant != "floor":
            CheckOutputs(variant, item, out_dir)
        return outcome
    finally:
        shutil.rmtree(out_dir)


VARIANTS = ["ffmpeg", "quillory", "quillory+mix", "floor"]


def BenchInput(item, runs, scratch):
    """One warm-up round, then `runs` rounds; each round runs every variant once, the order
    rotating from round to round so that no variant always follows the same neighbour."""
    results = {v: [] for v in VARIANTS}
    for round_number in range(runs + 1):
        shift = round_number % len(VARIANTS)
        for variant in VARIANTS[shift:] + VARIANTS[:shift]:
            outcome = RunOnce(variant, item, scratch)
            if round_number > 0:
                results[variant].append(outcome)
        print(".", end="", flush=True)
    return results


def Median(values):
    return statistics.median(values)


def PairRatio(numerators, denominators):
    return Median([a.seconds / b.seconds for a, b in zip(numerators, denominators)])


# --- report ----------------------------------------------------------------------------------

def Mib(kib):
    return kib / 1024.0


def Verdict(value, limit):
    return "ok" if value <= limit else "MISSED"


def Report(all_results, memory_rows):
    missed = []
    header = ("| input | run | quillory s | ffmpeg s | q/ffmpeg | floor s | q/floor | "
              "quillory MiB | ffmpeg MiB | q/ffmpeg mem | targets |")
    lines = [header, "|" + "---|" * 11]
    for item, results in all_results:
        ffmpeg_target = TARGET_FFMPEG_RATIO_PCM if item.kind == "pcm" else TARGET_FFMPEG_RATIO_COMPRESSED
        ffmpeg_peak = Median([o.peak_kib for o in results["ffmpeg"]])
        for variant in ("quillory", "quillory+mix"):
            ours = results[variant]
            time_ratio = PairRatio(ours, results["ffmpeg"])
            floor_ratio = PairRatio(ours, results["floor"])
            peak = Median([o.peak_kib for o in ours])
            memory_ratio = peak / ffmpeg_peak
            checks = [(f"q/ffmpeg <= {ffmpeg_target}", time_ratio, ffmpeg_target),
                      (f"mem <= {TARGET_MEMORY_RATIO}", memory_ratio, TARGET_MEMORY_RATIO)]
            if item.kind == "compressed":
                checks.append((f"q/floor <= {TARGET_FLOOR_RATIO}", floor_ratio, TARGET_FLOOR_RATIO))
            failed = [name for name, value, limit in checks if Verdict(value, limit) != "ok"]
            for name in failed:
                missed.append(f"{item.name} {variant}: {name}")
            lines.append(
                f"| {item.name} | {'split' if variant == 'quillory' else 'split + down-mix'} "
                f"| {Median([o.seconds for o in ours]):.2f} | {Median([o.seconds for o in results['ffmpeg']]):.2f} "
                f"| {time_ratio:.3f} | {Median([o.seconds for o in results['floor']]):.2f} | {floor_ratio:.3f} "
                f"| {Mib(peak):.1f} | {Mib(ffmpeg_peak):.1f} | {memory_ratio:.3f} "
                f"| {'ok' if not failed else 'MISSED: ' + '; '.join(failed)} |")
    if memory_rows:
        lines += ["", "| kind | quillory + down-mix, 5 min | 60 min | growth | target |", "|---|---|---|---|---|"]
        for short, long, short_kib, long_kib in memory_rows:
            growth = long_kib - short_kib
            verdict = "ok" if growth < TARGET_MEMORY_GROWTH_KIB else "MISSED"
            if verdict != "ok":
                missed.append(f"memory grows from {short.name} to {long.name} by {growth} KiB")
            lines.append(f"| {os.path.splitext(short.name)[1][1:]} | {Mib(short_kib):.2f} MiB "
                         f"| {Mib(long_kib):.2f} MiB | {growth} KiB | < 1024 KiB: {verdict} |")
    return lines, missed


def Describe():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    ffmpeg_version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    revision = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip() or "unknown"
    return f"{cpu}, {os.cpu_count()} cores, {platform.release()}; {ffmpeg_version}; quillory {revision}"


def LoadAverage():
    """Other work on the machine slows both sides unevenly; the report shows how busy it was."""
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each variant after the warm-up")
    parser.add_argument("--only", action="append", help="bench only inputs whose name contains this text")
    parser.add_argument("--skip-memory-check", action="store_true", help="skip the 5 / 60 minute memory check")
    parser.add_argument("--inputs-only", action="store_true", help="make the inputs and stop")
    args = parser.parse_args()

    if shutil.which("ffmpeg") is None:
        print("run_bench: the ffmpeg command is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2

    timed = [i for i in TIMED_INPUTS if not args.only or any(o in i.name for o in args.only)]
    memory_pairs = [] if args.skip_memory_check else MEMORY_INPUTS
    wanted = timed + [i for pair in memory_pairs for i in pair]
    by_name = {i.name: i for i in TIMED_INPUTS + [i for pair in MEMORY_INPUTS for i in pair]}
    for item in wanted:  # and whatever they are made from
        wanted += [by_name[s] for s in item.sources if by_name[s] not in wanted]
    try:
        MakeInputs(wanted)
    except RuntimeError as error:
        print(f"run_bench: {error}", file=sys.stderr)
        return 2
    if args.inputs_only:
        return 0
    for tool in (QUILLORY, DECODE_FLOOR):
        if not os.access(tool, os.X_OK):
            print(f"run_bench: {tool} is missing; run `make build` first", file=sys.stderr)
            return 2

    print(Describe())
    print(f"Load average before: {LoadAverage()}")
    if os.getloadavg()[0] > 1.0:
        print("Warning: the machine is busy; other processes slow both sides unevenly and the ratios "
              "are then less trustworthy.")
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="out-", dir=INPUT_DIR)  # same disk as the inputs
    all_results, memory_rows = [], []
    try:
        for item in timed:
            print(f"{item.name}: ", end="", flush=True)
            all_results.append((item, BenchInput(item, args.runs, scratch)))
            print(f" {time.monotonic() - started:.0f} s", flush=True)
        for short, long in memory_pairs:
            # Median of three runs each: peak memory barely varies, but one outlier must not decide.
            peaks = [Median([RunOnce("quillory+mix", i, scratch).peak_kib for _ in range(3)]) for i in (short, long)]
            memory_rows.append((short, long, peaks[0], peaks[1]))
    except RuntimeError as error:
        print(f"\nrun_bench: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    lines, missed = Report(all_results, memory_rows)
    print()
    print("\n".join(lines))
    print(f"\n{args.runs} timed runs of each after one warm-up; times are medians, ratios are medians of the "
          f"run-by-run ratios, memory is peak RSS. Whole bench: {time.monotonic() - started:.0f} s; "
          f"load average after: {LoadAverage()}.")
    if missed:
        print("\nTargets missed:\n  " + "\n  ".join(missed))
        return 1
    print("\nEvery target met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
