"""What the core maps at start: the C library and GMP, and libcurl with its
thirty libraries only once a command makes a request."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import sanitized
from hub_server import one_file_hub

HTTP_LIBRARY = "libvostrel-core-curl.so"


def dynamic_section(binary, tag):
    out = subprocess.run(["readelf", "-dW", str(binary)], capture_output=True, text=True, check=True).stdout
    return re.findall(rf"\({tag}\)\s+\S+ \S+: \[(.*)\]", out)


def loaded_objects(argv, tmp_path, env=None):
    """The result of running argv and the file names of every object the
    dynamic loader mapped for it, as its own log tells them."""
    log = tmp_path / "ld-log"
    if log.exists():
        shutil.rmtree(log)
    log.mkdir()
    run = subprocess.run(list(map(str, argv)), capture_output=True,
                         env={**(env or {"PATH": os.environ["PATH"]}), "LD_DEBUG": "files",
                              "LD_DEBUG_OUTPUT": str(log / "ld")})
    names = set()
    for path in log.iterdir():
        names |= {Path(m).name for m in re.findall(r"calling init: (\S+)", path.read_text())}
    return run, names


@pytest.fixture
def hub():
    server = one_file_hub()
    yield server
    server.close()


def curl_libraries(core_exe):
    """The shared objects the HTTP library brings, glibc's own left out."""
    out = subprocess.run(["ldd", str(core_exe.parent / HTTP_LIBRARY)], capture_output=True, text=True,
                         check=True).stdout
    names = {line.split()[0] for line in out.splitlines() if line.strip()}
    return {n for n in names if not re.match(r"(linux-vdso|ld-linux|libc|libm|libdl|libpthread|librt)\b", n)}


START = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libgmp.so.10"}
# The sanitizer build links its libraries shared, beside the sanitizers' own.
linked_as_shipped = pytest.mark.skipif(sanitized(), reason="the sanitizer build links every library shared")


@linked_as_shipped
def test_the_executable_needs_no_library_of_the_http_client(core_exe):
    brought = curl_libraries(core_exe)
    assert "libcurl.so.4" in brought and len(brought) > 5
    needed = set(dynamic_section(core_exe, "NEEDED"))
    assert needed <= START and needed & brought <= {"libgmp.so.10"}, needed
    # Its archives' symbols stay its own: exported, they would take the
    # place of the copies libcurl loads (libssl would bind to our libcrypto).
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(core_exe)], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    assert [s for s in symbols if s and "@GLIBC_" not in s] == []


@linked_as_shipped
def test_a_command_without_a_request_maps_no_http_library(core_exe, tmp_path):
    (tmp_path / "ds").mkdir()
    for argv in ([core_exe, "--version"], [core_exe, "snapshot", tmp_path / "ds", "--output", tmp_path / "s.json"]):
        run, mapped = loaded_objects(argv, tmp_path)
        assert run.returncode == 0, run.stderr
        assert "libgmp.so.10" in mapped and mapped <= START, mapped


def test_a_hub_command_loads_it_and_talks_to_the_hub(core_exe, hub, tmp_path):
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home"), "HF_ENDPOINT": hub.url}
    run, mapped = loaded_objects([core_exe, "hf-import-plan", "acme/data", "--output", tmp_path / "out",
                                  "--plan", tmp_path / "plan.json"], tmp_path, env)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["artifact"]["resolved_commit"] == hub.state.commit
    # Ours is mapped from the sealed copy's descriptor, by that name.
    assert "libcurl.so.4" in mapped and any(name.isdigit() for name in mapped), mapped


@pytest.mark.parametrize("library, reason", [
    (None, "cannot open shared object file: No such file or directory"),
    (b"", "file too short"),
    ("libz.so.1", "undefined symbol: vostrel_curl_entry_points"),
])
def test_a_hub_command_without_its_library_refuses_with_the_reason(core_exe, hub, tmp_path, library, reason):
    # The executable alone in a folder, beside nothing, an empty file, or a
    # library that is not ours.
    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy2(core_exe, alone / "vostrel-core")
    if isinstance(library, bytes):
        (alone / HTTP_LIBRARY).write_bytes(library)
    elif library:
        libz = subprocess.run(["ldd", str(core_exe.parent / HTTP_LIBRARY)], capture_output=True, text=True,
                              check=True).stdout
        shutil.copy2(re.search(rf"{library} => (\S+)", libz)[1], alone / HTTP_LIBRARY)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home"), "HF_ENDPOINT": hub.url}
    run = subprocess.run([alone / "vostrel-core", "hf-import-plan", "acme/data", "--output", tmp_path / "out",
                          "--plan", tmp_path / "plan.json"], capture_output=True, env=env)
    assert (run.returncode, run.stdout) == (2, b""), run.stderr
    error = json.loads(run.stderr)["error"]
    assert error["code"] == "HF_IMPORT_ERROR"
    assert error["message"].startswith("cannot load the HTTP client library: ") and reason in error["message"]
    assert hub.state.requests == [] and not (tmp_path / "plan.json").exists()
    # Commands without a request are untouched by it.
    version = subprocess.run([alone / "vostrel-core", "--version"], capture_output=True)
    assert (version.returncode, version.stdout) == (0, b"vostrel-core 0.9.0\n")


def run_alone(core_exe, hub, tmp_path, library, env=None):
    """hf-import-plan run by a copy of the executable beside `library`, a
    function that makes what stands at the library's name."""
    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy2(core_exe, alone / "vostrel-core")
    library(alone / HTTP_LIBRARY)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home"), "HF_ENDPOINT": hub.url, **(env or {})}
    return subprocess.run([alone / "vostrel-core", "hf-import-plan", "acme/data", "--output", tmp_path / "out",
                           "--plan", tmp_path / "plan.json"], capture_output=True, env=env, timeout=20)


def cut(size):
    return lambda path: path.write_bytes(path.parent.parent.joinpath("whole").read_bytes()[:size])


@pytest.mark.parametrize("make, reason", [
    *[(cut(size), "file too short") for size in (16, 63, 200, 1000, 4096, 8192, 12000)],
    (os.mkfifo, "not a regular file"),
    (os.mkdir, "not a regular file"),
    (lambda path: path.symlink_to("/dev/zero"), "not a regular file"),
    (lambda path: path.write_bytes(b"\x7fELF" + bytes(200)), "not a shared object for this machine"),
], ids=["16", "63", "200", "1000", "4096", "8192", "12000", "fifo", "directory", "device-link", "elf32"])
def test_a_damaged_library_is_refused_without_a_crash_or_a_wait(core_exe, hub, tmp_path, make, reason):
    shutil.copy2(core_exe.parent / HTTP_LIBRARY, tmp_path / "whole")
    run = run_alone(core_exe, hub, tmp_path, make)
    assert (run.returncode, run.stdout) == (2, b""), run.stderr
    error = json.loads(run.stderr)["error"]
    assert error["code"] == "HF_IMPORT_ERROR"
    assert error["message"].startswith("cannot load the HTTP client library: ") and reason in error["message"]
    assert hub.state.requests == [] and not (tmp_path / "plan.json").exists()


CUT_DURING_LOAD = r"""
#define _GNU_SOURCE
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
unsigned la_version(unsigned v) { return LAV_CURRENT; }
char* la_objsearch(const char* name, uintptr_t* cookie, unsigned flag) {
    static int done;
    const char* victim = getenv("CUT_LIBRARY");
    if (!done && victim && (strstr(name, "vostrel-core-curl") || strstr(name, "/proc/self/fd/"))) {
        done = 1;
        truncate(victim, 4096);
    }
    return (char*)name;
}
"""


@linked_as_shipped
def test_a_library_cut_while_it_is_loaded_leaves_the_checked_bytes_loaded(core_exe, hub, tmp_path):
    # The dynamic loader's audit hook cuts the file in place as the loader
    # looks for it: after every check of ours, before any mapping of its own.
    (tmp_path / "audit.c").write_text(CUT_DURING_LOAD)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", tmp_path / "audit.so", tmp_path / "audit.c"], check=True)
    library = tmp_path / "bin" / HTTP_LIBRARY
    run = run_alone(core_exe, hub, tmp_path, lambda path: shutil.copy2(core_exe.parent / HTTP_LIBRARY, path),
                    env={"LD_AUDIT": str(tmp_path / "audit.so"), "CUT_LIBRARY": str(library)})
    assert library.stat().st_size == 4096
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["artifact"]["resolved_commit"] == hub.state.commit
