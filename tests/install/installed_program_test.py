"""The installed program: cmake --install into a temporary prefix, then the
program started from that prefix offscreen with an empty home folder. It
opens a factory patch from the installed share folder, uses nothing of the
source or build tree, and writes nothing inside the prefix."""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DATA = "share/sorvanta-duderev"
APP_NAME = "Tovra Lorvi - Sorvanta Duderev"

ARGS = None


def install(prefix, home):
    env = dict(os.environ, HOME=home)
    subprocess.run(["cmake", "--install", ARGS.build, "--prefix", prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)


def tree_state(root):
    """Every entry below root with its size, mode and modification time."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            state[os.path.relpath(path, root)] = (st.st_size, st.st_mode, st.st_mtime_ns)
    st = os.lstat(root)
    state["."] = (st.st_mode, st.st_mtime_ns)
    return state


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, QT_QPA_PLATFORM="offscreen", JACK_NO_START_SERVER="1",
               TOVRA_UPDATE_SERVER="http://127.0.0.1:9")
    return env


def hides_folders():
    """Whether this user may give a program a mount namespace of its own."""
    try:
        return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


class InstalledProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra_install_")
        self.prefix = os.path.join(self.tmp.name, "prefix")
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        install(self.prefix, self.home)

    def tearDown(self):
        self.tmp.cleanup()

    def test_layout_desktop_entry_and_bundle(self):
        p = self.prefix
        for rel in ["bin/SorvantaDuderev", "lib/sorvanta-duderev/libtovra_engine.so", DATA + "/version.json",
                    DATA + "/settings/themes", DATA + "/assets/factory/tovras", DATA + "/assets/files/claude/schema.json",
                    DATA + "/fontawesome/fa-solid-900.ttf", "lib/lv2/SorvantaBridge.lv2/manifest.ttl",
                    "lib/lv2/SorvantaBridge.lv2/SorvantaBridge.ttl", "lib/lv2/SorvantaBridge.lv2/SorvantaBridge.so",
                    "lib/lv2/SorvantaBridge.lv2/SorvantaBridge_ui.so"]:
            self.assertTrue(os.path.exists(os.path.join(p, rel)), rel)
        with open(os.path.join(p, "share/applications/sorvanta-duderev.desktop")) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Exec"], '"%s/bin/SorvantaDuderev" %%f' % p)
        icon = os.path.join(p, "share/icons/hicolor/scalable/apps", entry["Icon"] + ".svg")
        self.assertTrue(os.path.isfile(icon), icon)
        # Factory patches are read-only where they are installed.
        factory = os.path.join(p, DATA, "assets/factory/tovras")
        for folder, _, files in os.walk(factory):
            for name in files:
                self.assertEqual(os.stat(os.path.join(folder, name)).st_mode & 0o222, 0, name)

    def test_a_user_install_puts_the_bundle_where_hosts_look(self):
        user_home = os.path.join(self.tmp.name, "user")
        os.makedirs(user_home)
        install(os.path.join(user_home, ".local"), user_home)
        self.assertTrue(os.path.isfile(os.path.join(user_home, ".lv2/SorvantaBridge.lv2/manifest.ttl")))
        self.assertTrue(os.path.isfile(os.path.join(user_home, ".local/bin/SorvantaDuderev")))
        self.assertFalse(os.path.exists(os.path.join(user_home, ".local/lib/lv2")))

    def test_runs_from_the_prefix_opens_a_factory_patch_and_writes_nothing_there(self):
        factory = os.path.join(self.prefix, DATA, "assets/factory/tovras")
        patches = sorted(os.path.join(folder, name) for folder, _, files in os.walk(factory)
                         for name in files if name.endswith(".json"))
        self.assertTrue(patches)
        patch = patches[0]
        before = tree_state(self.prefix)
        log = os.path.join(self.home, "Documents", APP_NAME, APP_NAME + ".log")
        program = os.path.join(self.prefix, "bin/SorvantaDuderev")
        trees = [os.path.realpath(ARGS.build), os.path.realpath(ARGS.source)]
        command = [program, patch]
        if hides_folders():
            # The source and build trees are hidden from the program: empty
            # folders in their place, in a mount namespace of its own.
            hide = " && ".join("mount -t tmpfs none '%s'" % t for t in trees)
            command = ["unshare", "-m", "sh", "-c", hide + ' && exec "$0" "$@"', program, patch]
        proc = subprocess.Popen(command, env=clean_env(self.home), cwd=self.home,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            loaded = "Tovra loaded: " + os.path.basename(patch)
            text = ""
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists(log):
                    with open(log, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if loaded in text:
                        break
                time.sleep(0.2)
            self.assertIsNone(proc.poll(), "the program ended early:\n" + text)
            self.assertIn(loaded, text)
            self.assertNotIn("[ERROR]", text)
            with open("/proc/%d/maps" % proc.pid) as f:
                mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
            engine = os.path.join(self.prefix, "lib/sorvanta-duderev/libtovra_engine.so")
            self.assertIn(engine, mapped)
            for path in mapped:
                self.assertFalse(any(path.startswith(t + "/") for t in trees), path)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.assertEqual(tree_state(self.prefix), before)
        self.assertTrue(os.path.isdir(os.path.join(self.home, "Documents", APP_NAME)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
