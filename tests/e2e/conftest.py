import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest
from stop_signals import take_stop_signals

# The tests stand where a user at a terminal does, however they were started.
take_stop_signals()

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VOSTREL_CORE_BUILD", REPO / "build"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "python_side: a test of the Python package's own behaviour, whose core commands the other "
        "tests run too; the end-to-end pass on the sanitizer build leaves it out")


def built(name) -> Path:
    exe = BUILD / name
    if not exe.is_file():
        pytest.fail(f"{name} is not built at {exe}")
    return exe


def sanitized() -> bool:
    """Whether the core under test is the sanitizer build."""
    cache = BUILD / "CMakeCache.txt"
    return cache.is_file() and "VOSTREL_SANITIZE:BOOL=ON" in cache.read_text()


@pytest.fixture(scope="session")
def core_exe() -> Path:
    return built("vostrel-core")


@pytest.fixture(scope="session")
def crash_points_exe() -> Path:
    """The executable with the crash points of patch-apply and patch-undo armed."""
    return built("vostrel-core-crash-points")


@pytest.fixture(scope="session")
def short_floors_exe() -> Path:
    """The executable with a Hub speed floor of 1 KiB/s over each two seconds."""
    return built("vostrel-core-short-floors")


@pytest.fixture
def ended_pid() -> int:
    """The id of a process that has ended: the owner a killed command's leftovers name."""
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    return child.pid


@pytest.fixture
def zombie_pid():
    """The id of a process that has ended but is not yet reaped (its parent,
    this one, has not waited for it): the owner a group kill leaves for a
    moment."""
    child = subprocess.Popen(["/bin/true"])
    while Path(f"/proc/{child.pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0] != b"Z":
        time.sleep(0.01)
    yield child.pid
    child.wait()


@pytest.fixture
def run_core(core_exe):
    def run(*args, env=None, cwd=None, input=None):
        return subprocess.run(
            [str(core_exe), *map(str, args)],
            capture_output=True,
            env=env,
            cwd=cwd,
            input=input,
        )

    return run


@pytest.fixture(scope="session")
def python_package(core_exe, tmp_path_factory) -> Path:
    """A copy of the Python package with the built core bundled into it."""
    root = tmp_path_factory.mktemp("pkg")
    pkg = root / "vostrel"
    shutil.copytree(REPO / "python" / "vostrel", pkg)
    (pkg / "_bin").mkdir(exist_ok=True)
    shutil.copy2(core_exe, pkg / "_bin" / "vostrel-core")
    # Loaded from beside the executable by the commands that make requests.
    shutil.copy2(core_exe.parent / "libvostrel-core-curl.so", pkg / "_bin")
    return root


@pytest.fixture(scope="session")
def provider_python(python_package, tmp_path_factory) -> Path:
    """An interpreter that can run the provider as the core starts it (-I,
    empty environment): a virtual environment whose .pth file adds the
    package copy and this interpreter's own site-packages (DuckDB, blake3)."""
    import site
    import sys

    venv = tmp_path_factory.mktemp("provider-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    purelib = subprocess.run(
        [str(venv / "bin" / "python"), "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    lines = [str(python_package), *site.getsitepackages()]
    (Path(purelib) / "vostrel_test_paths.pth").write_text("\n".join(lines) + "\n")
    return venv / "bin" / "python"
