#!/usr/bin/env python3
"""Quillory against the `ffmpeg` command doing the same split, and against the cost of decoding alone.

Run from a fresh clone after `make build` (or simply `make bench`):

    python3 bench/run_bench.py [--runs N] [--only NAME ...] [--skip-memory-check] [--one-core]

Inputs are made once with the ffmpeg command and kept in bench/.inputs/ (ignored by git; delete the
folder to make them anew). For each input the script runs, alternately and after one warm-up round,
build/quillory without and with the down-mix, the ffmpeg split (one 16-bit mono WAV per channel of
the first audio stream, through the channelsplit filter) and bench's decode_floor (the project's own
decoding layer decoding to the end, writing nothing). Every run writes into an empty directory on
the same disk as the inputs. It reports median wall times, the ratios quillory / ffmpeg and
quillory / floor taken run by run (median of the pairs), and the peak resident memory of each
process (getrusage of the child). Then it checks that quillory's peak memory stays flat between a
5-minute and a 60-minute input of the same kind.

The floor decodes on one thread; quillory decodes on threads of its decoding layer, MP3, FLAC and
Vorbis in groups side by side. The targets that rest on those groups hold with 8 or more cores; on
fewer they are reported but not judged. --one-core runs every command on one CPU (taskset) and
judges quillory / floor against the figures of the single-thread build instead.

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


class Targets:
    def __init__(self, ffmpeg, floor, parallel):
        self.ffmpeg = ffmpeg          # quillory / ffmpeg at most this
        self.floor = floor            # quillory / floor at most this; None: reported only
        self.parallel = parallel      # both rest on decoding groups of packets side by side


# Targets by codec, as ratios measured in one run on one machine, with and without the down-mix.
# MP3, FLAC and Vorbis are decoded in groups on one worker per core: 0.35 of the one-thread floor
# needs about three cores' worth of decoding and the rest of the run overlapped with it, so these
# are judged on 8 or more cores only. AAC and the rest are decoded by one decoder running ahead of
# the run, which hides the writing behind the decoding but cannot decode faster than the floor.
TARGETS = {
    "wav": Targets(ffmpeg=0.2, floor=None, parallel=False),
    "aac": Targets(ffmpeg=0.5, floor=1.05, parallel=False),
    "mp3": Targets(ffmpeg=0.25, floor=0.35, parallel=True),
    "flac": Targets(ffmpeg=0.25, floor=0.35, parallel=True),
    "vorbis": Targets(ffmpeg=0.25, floor=0.35, parallel=True),
}
PARALLEL_TARGET_CORES = 8
TARGET_MEMORY_RATIO = 1.0              # quillory's peak against ffmpeg's, every input
TARGET_MEMORY_GROWTH_KIB = 2048        # 5-minute against 60-minute input

# --one-core: quillory / floor of the single-thread build (decoding on the caller's thread, before
# the decoding layer had threads of its own), split and split + down-mix, by input; on one CPU the
# tool must stay within ONE_CORE_SLACK of it. The first five are that build's table in
# bench/README.md (measured unpinned, on 8 cores). The 64 kb/s MP3 and the Vorbis file came later:
# measured with that build's quillory and decode_floor through this script (--one-core
# --quillory PATH --floor PATH, 5 runs after one warm-up), the median of six such runs on a shared
# machine (load average 2 to 6; single runs gave 1.03 to 1.15 and 1.11 to 1.32 for the MP3, 1.03
# to 1.20 and 1.15 to 1.44 for the Vorbis file).
ONE_CORE_BASELINE = {
    "stereo-30min.wav": (1.451, 1.588),
    "stereo-30min-aac.m4a": (1.130, 1.165),
    "stereo-30min.mp3": (0.966, 1.083),
    "stereo-30min-64k.mp3": (1.109, 1.143),
    "stereo-30min.ogg": (1.095, 1.227),
    "surround-20min.flac": (1.042, 1.062),
    "surround-20min-aac.m4a": (1.180, 1.220),
}
ONE_CORE_SLACK = 1.05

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
        self.kind = kind              # codec, a key of TARGETS: which targets apply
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
    Input(STEREO_WAV, "wav", "stereo",
          Lavfi(STEREO_VOICES, 44100, "stereo", 1800) + ["-c:a", "pcm_s16le"]),
    Input("stereo-30min-aac.m4a", "aac", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "aac", "-b:a", "160k"], (STEREO_WAV,)),
    Input("stereo-30min.mp3", "mp3", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libmp3lame", "-b:a", "192k"], (STEREO_WAV,)),
    Input("stereo-30min-64k.mp3", "mp3", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libmp3lame", "-b:a", "64k"], (STEREO_WAV,)),
    Input("stereo-30min.ogg", "vorbis", "stereo",
          ["-i", InputPath(STEREO_WAV), "-c:a", "libvorbis", "-q:a", "5"], (STEREO_WAV,)),
    Input(SURROUND_FLAC, "flac", "5.1",
          Lavfi(SURROUND_VOICES, 48000, "5.1", 1200) + ["-c:a", "flac", "-sample_fmt", "s16"]),
    Input("surround-20min-aac.m4a", "aac", "5.1",
          ["-i", InputPath(SURROUND_FLAC), "-c:a", "aac", "-b:a", "384k"], (SURROUND_FLAC,)),
]

# Pairs of the same kind, 5 and 60 minutes, cut from or looped out of the timed inputs.
MEMORY_INPUTS = [
    (Input("stereo-5min.wav", "wav", "stereo", ["-i", InputPath(STEREO_WAV), "-t", "300", "-c", "copy"],
           (STEREO_WAV,)),
     Input("stereo-60min.wav", "wav", "stereo",
           ["-stream_loop", "1", "-i", InputPath(STEREO_WAV), "-c", "copy"], (STEREO_WAV,))),
    (Input("stereo-5min.mp3", "mp3", "stereo",
           ["-i", InputPath("stereo-30min.mp3"), "-t", "300", "-c", "copy"], ("stereo-30min.mp3",)),
     Input("stereo-60min.mp3", "mp3", "stereo",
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


class Setup:
    """Which programs run, how, and which targets are judged."""

    def __init__(self, quillory, floor, one_core):
        self.quillory = quillory
        self.floor = floor
        self.cores = len(os.sched_getaffinity(0))  # the CPUs this process, and so every command, may use
        # --one-core pins every command to the lowest CPU this process may use: 0 unless a mask
        # given from outside leaves it out.
        self.cpu = min(os.sched_getaffinity(0)) if one_core else None

    @property
    def one_core(self):
        return self.cpu is not None

    @property
    def judges_parallel(self):
        return not self.one_core and self.cores >= PARALLEL_TARGET_CORES

    def Pin(self, command):
        return ["taskset", "-c", str(self.cpu)] + command if self.one_core else command

    def Commands(self, item, out_dir):
        return {
            "ffmpeg": self.Pin(FfmpegSplit(item, out_dir)),
            "quillory": self.Pin([self.quillory, item.path, out_dir]),
            "quillory+mix": self.Pin([self.quillory, item.path, out_dir, "true"]),
            "floor": self.Pin([self.floor, item.path]),
        }


def RunOnce(variant, item, scratch, setup):
    out_dir = tempfile.mkdtemp(prefix=variant.replace("+", "-") + "-", dir=scratch)
    try:
        outcome = Measure(setup.Commands(item, out_dir)[variant], out_dir)
        if variant != "floor":
            CheckOutputs(variant, item, out_dir)
        return outcome
    finally:
        shutil.rmtree(out_dir)


VARIANTS = ["ffmpeg", "quillory", "quillory+mix", "floor"]


def BenchInput(item, runs, scratch, setup):
    """One warm-up round, then `runs` rounds; each round runs every variant once, the order
    rotating from round to round so that no variant always follows the same neighbour."""
    results = {v: [] for v in VARIANTS}
    for round_number in range(runs + 1):
        shift = round_number % len(VARIANTS)
        for variant in VARIANTS[shift:] + VARIANTS[:shift]:
            outcome = RunOnce(variant, item, scratch, setup)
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


def Checks(item, variant, time_ratio, floor_ratio, memory_ratio, setup):
    """(name, value, limit, judged) of every target of one row of the table."""
    checks = [(f"mem <= {TARGET_MEMORY_RATIO}", memory_ratio, TARGET_MEMORY_RATIO, True)]
    if setup.one_core:
        baseline = ONE_CORE_BASELINE.get(item.name, (None, None))[0 if variant == "quillory" else 1]
        if baseline is not None:
            checks.append((f"q/floor <= {ONE_CORE_SLACK} x {baseline}", floor_ratio, ONE_CORE_SLACK * baseline, True))
        return checks
    targets = TARGETS[item.kind]
    judged = setup.judges_parallel or not targets.parallel
    checks.append((f"q/ffmpeg <= {targets.ffmpeg}", time_ratio, targets.ffmpeg, judged))
    if targets.floor is not None:
        checks.append((f"q/floor <= {targets.floor}", floor_ratio, targets.floor, judged))
    return checks


def CoresText(setup):
    if setup.one_core:
        return f"one core (CPU {setup.cpu} of {setup.cores})"
    return f"{setup.cores} cores"


def Report(all_results, memory_rows, setup):
    missed = []
    unjudged = 0
    header = ("| input | run | quillory s | ffmpeg s | q/ffmpeg | floor s | q/floor | "
              f"quillory MiB | ffmpeg MiB | q/ffmpeg mem | targets, {CoresText(setup)} |")
    lines = [header, "|" + "---|" * 11]
    for item, results in all_results:
        ffmpeg_peak = Median([o.peak_kib for o in results["ffmpeg"]])
        for variant in ("quillory", "quillory+mix"):
            ours = results[variant]
            time_ratio = PairRatio(ours, results["ffmpeg"])
            floor_ratio = PairRatio(ours, results["floor"])
            peak = Median([o.peak_kib for o in ours])
            memory_ratio = peak / ffmpeg_peak
            checks = Checks(item, variant, time_ratio, floor_ratio, memory_ratio, setup)
            failed = [name for name, value, limit, judged in checks if judged and value > limit]
            for name in failed:
                missed.append(f"{item.name} {variant}: {name}")
            verdict = "ok" if not failed else "MISSED: " + "; ".join(failed)
            passive = [f"{name} ({'met' if value <= limit else 'missed'})"
                       for name, value, limit, judged in checks if not judged]
            if passive:
                unjudged += len(passive)
                verdict += "; not judged: " + ", ".join(passive)
            if setup.one_core and len(checks) == 1:
                verdict += "; no single-thread figure for q/floor"
            lines.append(
                f"| {item.name} | {'split' if variant == 'quillory' else 'split + down-mix'} "
                f"| {Median([o.seconds for o in ours]):.2f} | {Median([o.seconds for o in results['ffmpeg']]):.2f} "
                f"| {time_ratio:.3f} | {Median([o.seconds for o in results['floor']]):.2f} | {floor_ratio:.3f} "
                f"| {Mib(peak):.1f} | {Mib(ffmpeg_peak):.1f} | {memory_ratio:.3f} | {verdict} |")
    if memory_rows:
        lines += ["", "| kind | quillory + down-mix, 5 min | 60 min | growth | target |", "|---|---|---|---|---|"]
        for short, long, short_kib, long_kib in memory_rows:
            growth = long_kib - short_kib
            verdict = "ok" if growth < TARGET_MEMORY_GROWTH_KIB else "MISSED"
            if verdict != "ok":
                missed.append(f"memory grows from {short.name} to {long.name} by {growth} KiB")
            lines.append(f"| {short.kind} | {Mib(short_kib):.2f} MiB | {Mib(long_kib):.2f} MiB | {growth} KiB "
                         f"| < {TARGET_MEMORY_GROWTH_KIB} KiB: {verdict} |")
    return lines, missed, unjudged


def Describe(setup, tools_given):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    cores = f"{setup.cores} cores" + (f" of {os.cpu_count()}" if os.cpu_count() != setup.cores else "")
    ffmpeg_version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    if tools_given:
        tested = f"quillory {setup.quillory}, floor {setup.floor}"
    else:
        revision = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                  text=True).stdout.strip() or "unknown"
        tested = f"quillory {revision}"
    return f"{cpu}, {cores}, {platform.release()}; {ffmpeg_version}; {tested}"


def JudgingRule(setup):
    """What the timings are judged by in this run, for the top of the output."""
    if setup.one_core:
        return (f"One core: every command runs under taskset -c {setup.cpu}; judged: quillory / floor "
                f"<= {ONE_CORE_SLACK} x the single-thread build's figure, and memory; quillory / ffmpeg "
                "is reported only.")
    parallel = ", ".join(k for k, t in TARGETS.items() if t.parallel)
    if setup.judges_parallel:
        return f"{setup.cores} cores: every target is judged."
    return (f"Only {setup.cores} cores (the targets are for {PARALLEL_TARGET_CORES} or more): the targets "
            f"that rest on parallel decoding ({parallel}: q/ffmpeg and q/floor) are reported but not judged.")


def LoadAverage():
    """Other work on the machine slows both sides unevenly; the report shows how busy it was."""
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each variant after the warm-up")
    parser.add_argument("--only", action="append", help="bench only inputs whose name contains this text")
    parser.add_argument("--skip-memory-check", action="store_true", help="skip the 5 / 60 minute memory check")
    parser.add_argument("--inputs-only", action="store_true", help="make the inputs and stop")
    parser.add_argument("--one-core", action="store_true",
                        help="run every command on one CPU (taskset) and judge quillory / floor against the "
                             "single-thread build's figures")
    # For measuring another build (such as the single-thread one, for ONE_CORE_BASELINE).
    parser.add_argument("--quillory", default=QUILLORY, help=argparse.SUPPRESS)
    parser.add_argument("--floor", default=DECODE_FLOOR, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if shutil.which("ffmpeg") is None:
        print("run_bench: the ffmpeg command is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2
    if args.one_core and shutil.which("taskset") is None:
        print("run_bench: --one-core needs the taskset command (util-linux)", file=sys.stderr)
        return 2
    setup = Setup(os.path.abspath(args.quillory), os.path.abspath(args.floor), args.one_core)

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
    for tool in (setup.quillory, setup.floor):
        if not os.access(tool, os.X_OK):
            print(f"run_bench: {tool} is missing; run `make build` first", file=sys.stderr)
            return 2

    print(f"Cores: {setup.cores} (the CPUs this process may run on)")
    print(Describe(setup, (args.quillory, args.floor) != (QUILLORY, DECODE_FLOOR)))
    print(JudgingRule(setup))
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
            all_results.append((item, BenchInput(item, args.runs, scratch, setup)))
            print(f" {time.monotonic() - started:.0f} s", flush=True)
        for short, long in memory_pairs:
            # Median of three runs each: peak memory barely varies, but one outlier must not decide.
            peaks = [Median([RunOnce("quillory+mix", i, scratch, setup).peak_kib for _ in range(3)]) for i in (short, long)]
            memory_rows.append((short, long, peaks[0], peaks[1]))
    except RuntimeError as error:
        print(f"\nrun_bench: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    lines, missed, unjudged = Report(all_results, memory_rows, setup)
    print()
    print("\n".join(lines))
    print(f"\n{args.runs} timed runs of each after one warm-up; times are medians, ratios are medians of the "
          f"run-by-run ratios, memory is peak RSS. Whole bench: {time.monotonic() - started:.0f} s; "
          f"load average after: {LoadAverage()}.")
    if missed:
        print("\nTargets missed:\n  " + "\n  ".join(missed))
        return 1
    if unjudged:
        print(f"\nEvery judged target met; {unjudged} reported but not judged on {setup.cores} cores.")
        return 0
    print("\nEvery target met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
