#!/usr/bin/env python3
"""Drives a patch of N Sine Osc nodes, each wired to one Audio Output, through
the engine's C interface on a running JACK server (e.g. `jackd -d dummy -r
48000 -p 256`), and reports engine_get_cpu_load and resident memory at each
polyphony.

usage: jack_patch_load.py [path/to/libtovra_engine.so] [--nodes 200]
       [--poly 1,4,16] [--seconds 4] [--device "Jack: system"]
"""
import argparse
import ctypes
import os
import sys
import time


def resident_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("library", nargs="?",
                    default=os.path.join(here, "..", "build", "assets", "files", "duderev", "core",
                                         "libtovra_engine.so"))
    ap.add_argument("--nodes", type=int, default=200)
    ap.add_argument("--poly", default="1,4,16")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--device", default="Jack: system")
    ap.add_argument("--frames", type=int, default=256)
    args = ap.parse_args()

    lib = ctypes.CDLL(os.path.abspath(args.library))
    lib.engine_get_cpu_load.restype = ctypes.c_float
    lib.engine_init()
    base_mb = resident_mb()

    # The application starts audio first and then loads patches.
    rc = lib.engine_start_audio(args.device.encode(), 48000, args.frames)
    if rc != 1:
        print("engine_start_audio failed (%d): is a JACK server running?" % rc, file=sys.stderr)
        return 1
    audio_mb = resident_mb()
    lib.engine_set_max_polyphony(1)
    output = 100000 if args.nodes >= 8192 else 8191
    lib.engine_begin_graph_update()
    for i in range(1, args.nodes + 1):
        lib.engine_add_node(i, 0)  # Sine Osc
        lib.engine_set_node_ports(i, 4, 1)
    lib.engine_add_node(output, 3)  # Audio Output
    lib.engine_set_node_ports(output, 2, 0)
    lib.engine_clear_wires()
    for i in range(1, args.nodes + 1):
        lib.engine_add_wire(i, 0, output, 0, 0)
    order = (ctypes.c_int * (args.nodes + 1))(*(list(range(1, args.nodes + 1)) + [output]))
    lib.engine_set_exec_order(order, args.nodes + 1)
    lib.engine_mark_graph_published()

    time.sleep(0.5)
    print("nodes %d, %d frames: resident %.1f MB after engine_init, %.1f MB with audio running, %.1f MB with the patch"
          % (args.nodes, args.frames, base_mb, audio_mb, resident_mb()))
    for p in [int(x) for x in args.poly.split(",")]:
        lib.engine_set_max_polyphony(p)
        time.sleep(args.seconds / 2)
        loads = []
        for _ in range(10):
            time.sleep(args.seconds / 20)
            loads.append(lib.engine_get_cpu_load())
        print("polyphony %2d: cpu load %.1f %% (min %.1f, max %.1f), resident %.1f MB" %
              (p, sum(loads) / len(loads), min(loads), max(loads), resident_mb()))
    lib.engine_stop_audio()
    return 0


if __name__ == "__main__":
    sys.exit(main())
