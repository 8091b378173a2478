"""The package as a user gets it: the source archive, the wheel built from it,
and that wheel installed into a fresh venv, needing only the C library, and
into a Debian 11 root, the oldest system it is for."""

import json
import os
import re
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path

import pytest
from PIL import Image

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests/e2e"))
from hub_server import one_file_hub  # noqa: E402

BUILD = Path(os.environ.get("VOSTREL_CORE_BUILD", REPO / "build"))
VENV_BIN = Path(sys.executable).parent
# What a user's shell has, without this venv or any library path.
CLEAN_ENV = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/")}

# glibc's own objects: the one thing a wheel may take from the system.
GLIBC = re.compile(r"^(linux-vdso|linux-gate|ld-linux[-\w]*|libc|libm|libmvec|libdl|librt|libpthread|libresolv)\.so(\.\d+)*$")
# zlib is on the manylinux list of libraries every distribution has, so
# auditwheel leaves it to the system; the carried libcurl loads it.
MANYLINUX_SYSTEM = {"libz.so.1"}
# Linked from archives: a shared copy of any of these (C++ above all) ties a
# binary to the build machine.
CARRIED_STATIC = re.compile(r"^lib(stdc\+\+|gcc_s|icu\w+|re2|snappy|lz4|jpeg|png\d*|webp|sharpyuv)\.so")
# Loaded from beside the executable by the commands that make requests; it
# links libcurl, which the executable does not.
HTTP_LIBRARY = "libvostrel-core-curl.so"


def needed(binary):
    out = subprocess.run(["readelf", "-dW", str(binary)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


def mapped_objects(argv, log_dir, env):
    """The result of running argv and the paths of every object the dynamic
    loader mapped for it, from its own log."""
    log_dir.mkdir()
    run = subprocess.run(list(map(str, argv)), capture_output=True,
                         env={**env, "LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(log_dir / "ld")})
    paths = set()
    for log in log_dir.iterdir():
        paths |= set(re.findall(r"calling init: (\S+)", log.read_text()))
    return run, paths


def resolved_libraries(binary, env=None):
    """(soname, path) of every shared object the loader maps for the binary."""
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, env=env, check=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if not parts:
            continue
        if "=>" in parts:
            path = parts[parts.index("=>") + 1]
            assert path != "not", f"{binary}: {line.strip()}"
        else:
            path = parts[0]
        libs.append((Path(parts[0]).name, path))
    return libs


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """scripts/wheel run once: its source archive and repaired wheel."""
    out = tmp_path_factory.mktemp("dist")
    scratch = tmp_path_factory.mktemp("scratch")
    started = time.monotonic()
    subprocess.run([str(REPO / "scripts/wheel"), str(out)], check=True, env={**os.environ, "TMPDIR": str(scratch)},
                   stdout=subprocess.DEVNULL)
    print(f"\npackaging: source archive and wheel built in {time.monotonic() - started:.0f}s")
    [sdist] = out.glob("vostrel-*.tar.gz")
    [wheel] = out.glob("vostrel-*.whl")
    return {"sdist": sdist, "wheel": wheel, "scratch": scratch}


def installed_core(installed):
    [core] = (installed / "lib").glob("python3*/site-packages/vostrel/_bin/vostrel-core")
    return core


@pytest.fixture(scope="module")
def installed(dist, tmp_path_factory):
    """A fresh venv with the wheel installed and nothing else."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv / "bin/python"), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", str(dist["wheel"])], check=True)
    return venv


def test_source_archive_carries_the_sources_and_builds_in_place(dist):
    with tarfile.open(dist["sdist"]) as tar:
        names = {m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name}
    for needed in ("CMakeLists.txt", "pyproject.toml", "PKG-INFO", "src/main/main.cpp",
                   "src/platform/error.hpp", "vostrel/_entry.py"):
        assert needed in names, needed
    assert not [n for n in names if n.startswith(("build/", ".venv/", "tests/")) or "__pycache__" in n]
    # Building the wheel from it leaves no build folder outside its own.
    assert not (dist["scratch"] / "build").exists()


def test_wheel_is_tagged_for_the_platform_and_holds_one_binary(dist):
    wheel = dist["wheel"]
    # glibc 2.31: Debian 11, Ubuntu 20.04 and everything newer.
    assert wheel.name == "vostrel-0.9.0-py3-none-manylinux_2_31_x86_64.whl", wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        meta = zf.read("vostrel-0.9.0.dist-info/WHEEL").decode()
    assert [n for n in names if Path(n).name == "vostrel-core"] == ["vostrel/_bin/vostrel-core"]
    assert [n for n in names if Path(n).name == HTTP_LIBRARY] == [f"vostrel/_bin/{HTTP_LIBRARY}"]
    assert not [n for n in names if n.startswith("vostrel-0.9.0.data/")]
    assert "Root-Is-Purelib: false" in meta

    shown = subprocess.run([str(VENV_BIN / "auditwheel"), "show", str(wheel)], capture_output=True, text=True,
                           check=True).stdout
    shown = " ".join(shown.split())
    assert 'is consistent with the following platform tag: "manylinux_2_31_x86_64"' in shown, shown
    system_libs = re.findall(r"(\S+\.so[.\d]*) with versions", shown)
    bundled = {Path(n).name for n in names if n.startswith("vostrel.libs/")}
    assert system_libs and all(GLIBC.match(name) or name in bundled for name in system_libs), shown


def test_installed_entry_runs_a_real_command_needing_only_libc(installed, tmp_path):
    vostrel = installed / "bin/vostrel"
    version = subprocess.run([str(vostrel), "--version"], capture_output=True, env=CLEAN_ENV)
    assert (version.returncode, version.stdout, version.stderr) == (0, b"vostrel-core 0.9.0\n", b"")

    ds = tmp_path / "ds"
    (ds / "train/cat").mkdir(parents=True)
    Image.new("RGB", (40, 30), (10, 200, 30)).save(ds / "train/cat/a.jpg", quality=90)
    Image.new("RGBA", (16, 16), (1, 2, 3, 4)).save(ds / "train/cat/b.png")
    Image.new("RGB", (24, 24), (90, 90, 90)).save(ds / "train/cat/c.webp")
    run = subprocess.run([str(vostrel), "inventory", str(ds), "--output", str(tmp_path / "inv.json")],
                         capture_output=True, env=CLEAN_ENV)
    assert run.returncode == 0, run.stderr.decode()
    assert json.loads(run.stdout)["summary"]["supported_files"] == 3
    doc = json.loads((tmp_path / "inv.json").read_bytes())
    assert [(r["media_format"], r["width"]) for r in doc["records"]] == [("JPEG", 40), ("PNG", 16), ("WEBP", 24)]
    assert not [r for r in doc["records"] if r.get("decode_error")]

    core = installed_core(installed)
    site = core.parents[2]
    for binary in (core, core.parent / HTTP_LIBRARY):
        outside = [(name, path) for name, path in resolved_libraries(binary, env=CLEAN_ENV)
                   if not GLIBC.match(name) and name not in MANYLINUX_SYSTEM
                   and not Path(path).resolve().is_relative_to(site)]
        assert outside == [], binary


@pytest.fixture
def hub():
    server = one_file_hub()
    yield server
    server.close()


def test_installed_core_starts_without_libcurl_and_loads_it_for_the_hub(installed, hub, tmp_path):
    core = installed_core(installed)
    assert not [name for name in needed(core) if "curl" in name]
    run, mapped = mapped_objects([core, "--version"], tmp_path / "version", CLEAN_ENV)
    assert run.returncode == 0 and any("libgmp" in path for path in mapped), (run, mapped)
    assert not [path for path in mapped if "curl" in path], mapped

    env = {**CLEAN_ENV, "HOME": str(tmp_path / "home"), "HF_ENDPOINT": hub.url}
    run, mapped = mapped_objects([installed / "bin/vostrel", "hf-import-plan", "acme/data", "--output",
                                  tmp_path / "out", "--plan", tmp_path / "plan.json"], tmp_path / "hub", env)
    assert run.returncode == 0, run.stderr.decode()
    assert json.loads(run.stdout)["artifact"]["resolved_commit"] == hub.state.commit
    # The carried libcurl, from the wheel's own folder; ours mapped from the
    # sealed copy's descriptor.
    site = core.parents[2]
    curls = [Path(p) for p in mapped if "curl" in Path(p).name]
    assert len(curls) == 1 and all(p.resolve().is_relative_to(site) for p in curls), mapped
    assert [p for p in mapped if p.startswith("/proc/self/fd/")], mapped


def test_every_linked_library_is_carried_without_a_shared_cpp_runtime():
    # The probe calls into every library the build links, used or not yet.
    probe = BUILD / "link_probe"
    run = subprocess.run([str(probe)], capture_output=True, env=CLEAN_ENV)
    assert (run.returncode, run.stdout, run.stderr) == (0, b"ok\n", b"")
    shared_copies = [name for binary in (probe, BUILD / HTTP_LIBRARY)
                     for name, _ in resolved_libraries(binary) if CARRIED_STATIC.match(name)]
    assert shared_copies == []


@pytest.mark.parametrize("module, debian", [
    ("libjpeg", "libjpeg62-turbo-dev"),
    ("libcurl", "libcurl4-openssl-dev"),
    ("snappy", "libsnappy-dev"),
])
def test_a_missing_dependency_names_its_debian_package(tmp_path, module, debian):
    # pkg-config sees every installed module but one.
    pc_dir = tmp_path / "pc"
    pc_dir.mkdir()
    search = subprocess.run(["pkg-config", "--variable", "pc_path", "pkg-config"], capture_output=True, text=True,
                            check=True).stdout.strip()
    for folder in map(Path, search.split(":")):
        for pc in folder.glob("*.pc") if folder.is_dir() else ():
            if pc.stem != module and not (pc_dir / pc.name).exists():
                (pc_dir / pc.name).symlink_to(pc)
    configure = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "b"), "-G", "Ninja",
                                "-DVOSTREL_BUILD_TESTS=OFF"], capture_output=True, text=True,
                               env={**os.environ, "PKG_CONFIG_LIBDIR": str(pc_dir), "PKG_CONFIG_PATH": ""})
    assert configure.returncode != 0
    message = " ".join(configure.stderr.split())
    assert f"{module} not found: install the Debian package {debian} (apt-get install {debian})" in message, message


QUICKSTART = re.compile(r"^```sh quickstart\n(.*?)^```$", re.S | re.M)
# pip in the root reaches the package index as pip here does.
PIP_SETUP_FILES = ("/etc/resolv.conf", "/etc/hosts", "/etc/pip.conf")
PIP_SETUP_VARIABLES = ("PIP_CERT", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST", "PIP_DEFAULT_TIMEOUT",
                       "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                       "no_proxy", "NO_PROXY")


@pytest.fixture(scope="module")
def bullseye(dist, tmp_path_factory):
    """A throwaway copy of the cached Debian 11 root (glibc 2.31, Python 3.9,
    no compiler, no -dev package) with the wheel installed in a venv at
    /opt/vostrel."""
    template = subprocess.run([str(REPO / "scripts/bullseye-root"), "test"], capture_output=True, text=True,
                              check=True).stdout.strip()
    root = tmp_path_factory.mktemp("bullseye") / "root"
    subprocess.run(["cp", "-a", template, str(root)], check=True)
    (root / "tmp" / dist["wheel"].name).write_bytes(dist["wheel"].read_bytes())
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
    install = in_root(root, env, f"""
        python3 -m venv /opt/vostrel
        /opt/vostrel/bin/pip install -q --no-index --disable-pip-version-check '/tmp/{dist["wheel"].name}'
    """)
    assert install.returncode == 0, install.stderr
    return {"root": root, "env": env}


def in_root(root, env, script):
    """Runs a shell script chrooted into root, with /dev and /proc mounted in
    a mount namespace of its own, so that nothing stays mounted after it."""
    return subprocess.run(["unshare", "--mount", "--fork", "sh", "-ec",
                           'mount --rbind /dev "$1/dev"; mount -t proc proc "$1/proc"; exec chroot "$1" /bin/sh -ec "$2"',
                           "in-root", str(root), script], capture_output=True, text=True, env=env)


def test_wheel_runs_on_debian_11_with_python_3_9(bullseye):
    root, env = bullseye["root"], bullseye["env"]
    probe = in_root(root, env, """
        ldd --version | head -n 1
        /opt/vostrel/bin/python --version
        for tool in cc gcc g++ c++; do if command -v $tool >/dev/null; then exit 3; fi; done
        if [ -e /usr/include/stdio.h ]; then exit 4; fi
        /opt/vostrel/bin/vostrel --version
    """)
    assert probe.returncode == 0, probe.stderr
    glibc, python, version = probe.stdout.splitlines()
    assert glibc.endswith(" 2.31") and python.startswith("Python 3.9.") and version == "vostrel-core 0.9.0"


def test_a_hub_import_on_debian_11_through_the_carried_libcurl(bullseye, hub):
    # The root has no libcurl of its own; the chroot shares this network.
    root, env = bullseye["root"], bullseye["env"]
    run = in_root(root, env, f"""
        if ls /usr/lib/x86_64-linux-gnu/libcurl* 2>/dev/null; then exit 5; fi
        mkdir /work5
        HF_ENDPOINT={hub.url} /opt/vostrel/bin/vostrel hf-import-plan acme/data --output /work5/out \\
            --plan /work5/plan.json
    """)
    assert run.returncode == 0, run
    assert json.loads(run.stdout)["artifact"]["resolved_commit"] == hub.state.commit
    assert [f["path"] for f in json.loads((root / "work5/plan.json").read_text())["files"]] == ["data/train.csv"]


def test_readme_quickstart_on_debian_11(bullseye):
    root, env = bullseye["root"], bullseye["env"]
    # The quickstart as README.md has it, the installed venv first on the path.
    (root / "work").mkdir()
    (root / "work/quickstart.sh").write_text(QUICKSTART.findall((REPO / "README.md").read_text())[0])
    run = in_root(root, env, "export PATH=/opt/vostrel/bin:$PATH; cd /work; sh -e quickstart.sh > quickstart.out")
    assert run.returncode == 0, run.stderr
    docs = [json.loads(line) for line in (root / "work/quickstart.out").read_text().splitlines()]
    assert (docs[0]["kind"], docs[0]["decision"]) == ("dataset_inspection", "ready")
    assert [(d["kind"], d["decision"]) for d in docs[-2:]] == [("training_bundle_created", "verify"),
                                                             ("training_bundle_info", "ready")]


def transform_plan_args(folder):
    return ["transform-plan", "--input", f"events={folder}/events.csv", "--id-field", "id",
            "--output", f"{folder}/out.jsonl", "--plan", f"{folder}/plan.json", "--params", "[15]",
            "--sql", "SELECT CAST(id AS BIGINT) AS id, name FROM events WHERE CAST(score AS BIGINT) > ? ORDER BY id"]


TRANSFORM_CSV = b"id,name,score\n3,c,30\n1,a,10\n2,b,20\n"
TRANSFORM_OUTPUT = b'{"id":2,"name":"b"}\n{"id":3,"name":"c"}\n'


def test_a_transform_with_the_duckdb_extra(installed, dist, tmp_path):
    # The extra comes from the package index, as a user gets it.
    extra = subprocess.run([str(installed / "bin/python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                            f"{dist['wheel']}[duckdb]"], capture_output=True, text=True)
    assert extra.returncode == 0, extra.stderr
    (tmp_path / "events.csv").write_bytes(TRANSFORM_CSV)
    vostrel = str(installed / "bin/vostrel")
    planned = subprocess.run([vostrel, *transform_plan_args(tmp_path)], capture_output=True, env=CLEAN_ENV)
    assert planned.returncode == 0, planned.stderr
    plan_id = json.loads(planned.stdout)["artifact"]["plan_id"]
    applied = subprocess.run([vostrel, "transform-apply", str(tmp_path / "plan.json"), "--accept-plan", plan_id],
                             capture_output=True, env=CLEAN_ENV)
    assert applied.returncode == 0, applied.stderr
    assert json.loads(applied.stdout)["decision"] == "ready"
    assert (tmp_path / "out.jsonl").read_bytes() == TRANSFORM_OUTPUT


def test_a_transform_on_python_3_9_names_the_missing_provider(bullseye):
    # DuckDB 1.5 publishes no wheels for Python 3.9, so the duckdb extra does
    # not install there; a transform says what is missing.
    root, env = bullseye["root"], bullseye["env"]
    (root / "work3").mkdir()
    (root / "work3/events.csv").write_bytes(TRANSFORM_CSV)
    args = " ".join(f"'{a}'" for a in transform_plan_args("/work3"))
    run = in_root(root, env, f"/opt/vostrel/bin/vostrel {args} || echo rc=$?")
    assert run.returncode == 0 and run.stdout == "rc=2\n", run
    error = json.loads(run.stderr)["error"]
    assert (error["code"], error["message"]) == ("PROVIDER_UNAVAILABLE", "the duckdb package is not installed")


def test_a_run_on_python_3_9_says_why_it_cannot_bind_the_provider(bullseye):
    # No install command that would fail there: the reason instead.
    root, env = bullseye["root"], bullseye["env"]
    (root / "work4").mkdir()
    (root / "work4/rows.csv").write_bytes(TRANSFORM_CSV)
    run = in_root(root, env, "cd /work4; /opt/vostrel/bin/vostrel run 'from rows.csv source-id-field id export "
                             "id-field id' --yes || echo rc=$?")
    assert run.returncode == 0 and run.stdout == "rc=2\n", run
    error = json.loads(run.stderr)["error"]
    assert error["code"] == "PROVIDER_UNAVAILABLE"
    assert error["message"].startswith("the run provider identity is not bound: the duckdb package is not "
                                       "installed; DuckDB 1.5 needs Python 3.10 or later, and this interpreter is "
                                       "Python 3.9."), error
    assert "Python 3.10 or later" in error["remediation"]["summary"]
    assert not (root / "work4/bundle").exists()


def test_two_builds_from_the_repository_take_turns(tmp_path):
    # Both would write build/python; the backend makes the second wait. The
    # CMake build itself is stood in for by one that notes when it runs.
    script = f"""
import sys, time
sys.path.insert(0, {str(REPO / "python/build_backend")!r})
import vostrel_build
def build(*args):
    with open(sys.argv[1], "a") as log:
        log.write(f"start {{time.monotonic()}}\\n"); log.flush()
        time.sleep(1)
        log.write(f"end {{time.monotonic()}}\\n")
    return "stand-in.whl"
vostrel_build._backend.build_wheel = build
assert vostrel_build.build_wheel(sys.argv[2]) == "stand-in.whl"
"""
    builds = [subprocess.Popen([sys.executable, "-P", "-c", script, str(tmp_path / f"{n}.log"), str(tmp_path)],
                               stdout=subprocess.PIPE) for n in range(2)]
    outputs = [b.communicate()[0] for b in builds]
    assert [b.returncode for b in builds] == [0, 0]
    spans = sorted([float(line.split()[1]) for line in (tmp_path / f"{n}.log").read_text().splitlines()]
                   for n in range(2))
    assert spans[0][1] <= spans[1][0], spans
    assert b"waiting for it" in b"".join(outputs)
