"""scikit-build-core's build hooks, with a source archive that carries the
C++ sources and CMake files beside the Python package, so that it builds
where no wheel fits."""

import contextlib
import fcntl
import os
import shutil
import tempfile
from pathlib import Path

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403 (every other hook unchanged)

_PACKAGE_ROOT = Path(__file__).resolve().parents[1]
_IGNORED = shutil.ignore_patterns("__pycache__", "*.pyc", "*.egg-info", "build", "dist")


def build_sdist(sdist_directory, config_settings=None):
    if (_PACKAGE_ROOT / "CMakeLists.txt").is_file():
        # Already an unpacked source archive: it holds everything.
        return _backend.build_sdist(sdist_directory, config_settings)
    repo = _PACKAGE_ROOT.parent
    sdist_directory = os.path.abspath(sdist_directory)
    with tempfile.TemporaryDirectory() as stage:
        root = Path(stage) / "vostrel"
        shutil.copytree(_PACKAGE_ROOT, root, ignore=_IGNORED)
        shutil.copy2(repo / "CMakeLists.txt", root / "CMakeLists.txt")
        shutil.copytree(repo / "src", root / "src", ignore=_IGNORED)
        previous = os.getcwd()
        os.chdir(root)
        try:
            return _backend.build_sdist(sdist_directory, config_settings)
        finally:
            os.chdir(previous)


@contextlib.contextmanager
def _build_folder_lock():
    """Serialises builds from the repository: they share one build folder, so
    that a rebuild compiles only what changed, and two at once would write
    the same objects and archives."""
    if (_PACKAGE_ROOT / "CMakeLists.txt").is_file():
        yield  # a source archive builds in a temporary folder of its own
        return
    folder = _PACKAGE_ROOT.parent / "build"
    folder.mkdir(exist_ok=True)
    with open(folder / "python.lock", "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("vostrel: another build of the package holds build/python; waiting for it", flush=True)
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with _build_folder_lock():
        return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    with _build_folder_lock():
        return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
