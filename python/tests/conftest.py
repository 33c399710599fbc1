"""Fixtures: simulated boards (vexa-sim) and the package installed as a user
installs it, for the python-can command-line tools.

VEXA_SIM names the vexa-sim program, VEXA_CAN_SDK_LIBRARY and
VEXA_VEHICLE_LIBRARY the libraries under test; all default to a CMake build in build/ of the source tree.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
SOURCE_ROOT = os.path.dirname(PACKAGE_ROOT)
sys.path.insert(0, PACKAGE_ROOT)

os.environ.setdefault("VEXA_CAN_SDK_LIBRARY", os.path.join(SOURCE_ROOT, "build", "libvexa_can_sdk.so.5"))
os.environ.setdefault("VEXA_VEHICLE_LIBRARY", os.path.join(SOURCE_ROOT, "build", "libvexa_vehicle.so.1"))
SIM = os.environ.get("VEXA_SIM", os.path.join(SOURCE_ROOT, "build", "sim", "vexa-sim"))


def eventually(check, timeout=10.0, pause=0.01):
    """Polls `check` until it gives a true value or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(pause)


def can_logger(env, path, logged, *options, size=4000, timeout=30, interface="vexa"):
    """Runs python-can's logger on the board at `path` (the channel of
    `interface`) into the file `logged` until the file holds more than
    `size` bytes, then ends it with Ctrl-C; gives its exit status, output
    and error output."""
    logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", interface, "-c", path, *options,
                               "-f", str(logged)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert eventually(lambda: logged.exists() and logged.stat().st_size > size or logger.poll() is not None,
                          timeout=timeout)
        logger.send_signal(signal.SIGINT)
        out, err = logger.communicate(timeout=20)
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.communicate()
    return logger.returncode, out, err


class Sims:
    """Simulated boards, each a vexa-sim program."""

    def __init__(self):
        self.procs = {}

    def __call__(self, *options):
        """Starts a board and gives its device path."""
        proc = subprocess.Popen([SIM, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        path = proc.stdout.readline().strip()
        self.procs[path or id(proc)] = proc
        if not path:
            raise RuntimeError(f"vexa-sim {' '.join(options)} gave no device path: {proc.stderr.read()}")
        return path

    def stop(self, path):
        """Ends the board on `path`, as if it was unplugged."""
        proc = self.procs.pop(path)
        proc.terminate()
        self._reap(proc)

    @staticmethod
    def _reap(proc):
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()

    def stop_all(self):
        for proc in self.procs.values():
            proc.terminate()
        for proc in self.procs.values():
            self._reap(proc)


@pytest.fixture
def start_sim():
    """start_sim(*options) starts a vexa-sim and gives its device path;
    start_sim.stop(path) ends one; all end with the test."""
    sims = Sims()
    yield sims
    sims.stop_all()


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The package installed with pip (offline, from a copy of the source, so
    the build leaves nothing in the tree) into a directory; gives the
    environment in which Python finds it and its can.interface entry point."""
    work = tmp_path_factory.mktemp("install")
    src = work / "src"
    src.mkdir()
    shutil.copy(os.path.join(PACKAGE_ROOT, "pyproject.toml"), src)
    shutil.copytree(os.path.join(PACKAGE_ROOT, "vexa_can"), src / "vexa_can",
                    ignore=shutil.ignore_patterns("__pycache__"))
    site = work / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation", "--no-deps",
         "--disable-pip-version-check", "--root-user-action=ignore", "--target", str(site), str(src)],
        check=True, capture_output=True, timeout=300,
    )
    env = dict(os.environ, PYTHONPATH=str(site), PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1")
    return env
