"""The plug-in in a real DAW: Ardour 7, driven headless by ardour7-lua on a
private JACK server, hosts the installed SorvantaBridge on a MIDI track with
a region of notes while the engine's bridge service plays a patch (the
driver's "synth": a sine of amplitude 0.15 at the note's pitch, gated, at
master volume 0.5 and centre pan). The exported audio must hold each note at
its pitch and level, from its first sample to its last, and silence between
them; the session is then loaded twice and closed. Skipped (exit code 77)
without Ardour."""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

SKIP = 77
RATE = 48000
LEVEL = 0.15 * math.cos(math.pi / 4) * 0.5  # the patch's amplitude on each channel
SILENT = 0.002  # above the export's 16-bit dither


def wait_for(done, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.1)
    return done()


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == RATE, w.getframerate()
        assert w.getsampwidth() == 2 and w.getnchannels() == 2, (w.getsampwidth(), w.getnchannels())
        frames = w.getnframes()
        raw = w.readframes(frames)
    samples = memoryview(raw).cast("h")
    return [samples[0::2].tolist(), samples[1::2].tolist()]


def frequency(x, start, end):
    """Frequency from the upward zero crossings of x[start:end], interpolated."""
    crossings = [i - 1 + x[i - 1] / (x[i - 1] - x[i]) for i in range(start + 1, end) if x[i - 1] < 0 <= x[i]]
    if len(crossings) < 3:
        return 0.0
    return RATE * (len(crossings) - 1) / (crossings[-1] - crossings[0])


def check_audio(channels, notes):
    problems = []
    for c, raw in enumerate(channels):
        x = [v / 32768.0 for v in raw]
        previous_end = 0
        for note, on, off in notes:
            want_hz = 440.0 * 2 ** ((note - 69) / 12.0)
            margin = RATE // 100
            got_hz = frequency(x, on + margin, off - margin)
            peak = max(abs(v) for v in x[on + margin:off - margin])
            loud = [i for i in range(on - RATE // 10, off + RATE // 10) if abs(x[i]) > SILENT]
            quiet = max(abs(v) for v in x[previous_end + margin:on - margin])
            label = "channel %d note %d" % (c, note)
            if abs(got_hz - want_hz) > want_hz * 0.002:
                problems.append("%s: %.2f Hz, not %.2f Hz" % (label, got_hz, want_hz))
            if abs(peak - LEVEL) > LEVEL * 0.03:
                problems.append("%s: level %.4f, not %.4f" % (label, peak, LEVEL))
            if not loud or abs(loud[0] - on) > 2 or abs(loud[-1] - (off - 1)) > 2:
                problems.append("%s: sounds from %s to %s, not %d to %d" %
                                (label, loud[0] if loud else None, loud[-1] if loud else None, on, off - 1))
            if quiet > SILENT:
                problems.append("%s: %.4f before the note, not silence" % (label, quiet))
            previous_end = off
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()
    lua = shutil.which("ardour7-lua")
    if not lua:
        print("SKIPPED: ardour7-lua is not installed (Debian's ardour; scripts/setup.sh installs it)")
        return SKIP

    tmp = tempfile.mkdtemp(prefix="tovra_ardour_")
    procs = []
    try:
        prefix = os.path.join(tmp, "prefix")
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
        server = "sorvanta_ardour_%d" % os.getpid()
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(runtime, "state"),
                   JACK_DEFAULT_SERVER=server, JACK_NO_AUDIO_RESERVATION="1", JACK_NO_START_SERVER="1",
                   LV2_PATH=os.path.join(prefix, "lib/lv2"))

        with open(os.path.join(tmp, "jackd.log"), "w") as log:
            jackd = subprocess.Popen(["jackd", "-n", server, "-d", "dummy", "-r", str(RATE), "-p", "256"],
                                     env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(jackd)
        def jack_up():
            try:
                return b"system:" in subprocess.run(["jack_lsp"], env=env, capture_output=True, timeout=5).stdout
            except subprocess.TimeoutExpired:
                return False
        if not wait_for(jack_up, 20):
            print("FAIL: jackd did not start")
            return 1

        with open(os.path.join(tmp, "driver.log"), "w") as log:
            driver = subprocess.Popen([args.driver], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=log, text=True)
        procs.append(driver)
        driver.stdin.write("synth\n")
        driver.stdin.flush()
        if driver.stdout.readline().strip() != "ok":
            print("FAIL: the engine driver did not start the bridge service")
            return 1

        session = os.path.join(tmp, "session")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ardour_session.lua")
        lines = []
        for step, last in [("create", "CREATED"), ("reload", "DONE")]:
            # Ardour 7.3's interpreter now and then aborts on a corrupted heap
            # when it closes a session it has just exported, with or without
            # this plug-in on the track: the session is made again, at most
            # three times.
            for attempt in range(3):
                if step == "create":
                    shutil.rmtree(session, ignore_errors=True)
                run = subprocess.run([lua, script], env=dict(env, ARDOUR_TEST_DIR=session, ARDOUR_TEST_STEP=step),
                                     capture_output=True, text=True, timeout=240)
                if not (step == "create" and run.returncode < 0):
                    break
                print("ardour7-lua (create) ended with signal %d; again" % -run.returncode)
            lines += run.stdout.splitlines()
            if run.returncode != 0 or last not in lines:
                print("FAIL: ardour7-lua (%s) ended with %d\n%s\n%s" %
                      (step, run.returncode, run.stdout, run.stderr[-4000:]))
                return 1
        for step in ["LOADED 1", "CLOSED 1", "LOADED 2", "CLOSED 2"]:
            if step not in lines:
                print("FAIL: no %r\n%s" % (step, "\n".join(lines)))
                return 1
        notes = [tuple(int(v) for v in line.split()[1:4]) for line in lines if line.startswith("NOTE ")]
        exported = [line.split(" ", 1)[1] for line in lines if line.startswith("EXPORTED ")][0]
        wavs = sorted(f for f in os.listdir(exported) if f.endswith(".wav"))
        if len(wavs) != 1 or len(notes) != 3:
            print("FAIL: %d exported files, %d notes\n%s" % (len(wavs), len(notes), run.stdout))
            return 1
        problems = check_audio(read_wav(os.path.join(exported, wavs[0])), notes)
        for p in problems:
            print("FAIL: " + p)
        if problems:
            return 1
        print("ok: %d notes at their pitch and level on both channels" % len(notes))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                if p.stdin:
                    p.stdin.close()
                p.terminate()
                try:
                    # jackd killed outright can leave its shared lock state
                    # held for every later server: it gets time to stop.
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
