"""The Python package's layers: no import cycle among its modules (imports
inside functions count too), the sandboxed provider loads only its own
small modules, and every module parses as Python 3.9."""

import ast
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional, Set

import pytest

pytestmark = pytest.mark.python_side

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "vostrel"
# What the provider, run with -I, may load of the package: its messages are
# cut by the error document's own rule.
PROVIDER = "vostrel.providers.duckdb"
PROVIDER_MAY_IMPORT = {"vostrel._version", "vostrel._identities", "vostrel._errors"}
PROVIDER_MAY_LOAD = {"vostrel", "vostrel._version", "vostrel._identities", "vostrel._errors", "vostrel.providers",
                     PROVIDER}


def module_files(root: Path) -> Dict[str, Path]:
    """Every module of the package below root, by its dotted name."""
    out = {}
    for path in sorted(root.rglob("*.py")):
        parts = [root.name, *path.relative_to(root).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


def _known(name: str, modules: Set[str]) -> Optional[str]:
    # The module itself, or the package that holds the name.
    while name and name not in modules:
        name = name.rpartition(".")[0]
    return name or None


def import_graph(root: Path) -> Dict[str, Set[str]]:
    """Which modules of the package each module imports, wherever in it the
    import statement stands."""
    files = module_files(root)
    modules = set(files)
    graph: Dict[str, Set[str]] = {}
    for name, path in files.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        edges = graph.setdefault(name, set())
        for node in ast.walk(ast.parse(path.read_bytes(), str(path))):
            targets: List[str] = []
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                    base = ".".join(anchor + ([base] if base else []))
                # "from vostrel import _files" imports the module vostrel._files.
                targets = [f"{base}.{alias.name}" for alias in node.names]
            for target in targets:
                found = _known(target, modules) if target.split(".")[0] == root.name else None
                if found is not None and found != name:
                    edges.add(found)
    return graph


def find_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """One import cycle, its first module repeated at its end, or None."""
    state: Dict[str, int] = {}  # 1 on the path, 2 done
    path: List[str] = []

    def visit(node: str) -> Optional[List[str]]:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_the_package_has_no_import_cycle():
    cycle = find_cycle(import_graph(PACKAGE))
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


@pytest.mark.parametrize("sources, cycle", [
    # A cycle closed only by an import inside a function is still one.
    ({"__init__.py": "", "a.py": "from pkg.b import f\n",
      "b.py": "def f():\n    from pkg import a\n"}, ["pkg.a", "pkg.b", "pkg.a"]),
    ({"__init__.py": "", "a.py": "from . import b\n", "sub/__init__.py": "",
      "sub/c.py": "from ..a import x\n", "b.py": "import pkg.sub.c\n"}, ["pkg.a", "pkg.b", "pkg.sub.c", "pkg.a"]),
    ({"__init__.py": "from pkg.a import x\n", "a.py": "import os\nfrom pkg import b\n", "b.py": "x = 1\n"}, None),
])
def test_the_cycle_check_sees_cycles_through_any_import(tmp_path, sources, cycle):
    for name, text in sources.items():
        (tmp_path / "pkg" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "pkg" / name).write_text(text)
    assert find_cycle(import_graph(tmp_path / "pkg")) == cycle


def test_the_provider_imports_only_its_small_modules():
    assert import_graph(PACKAGE)[PROVIDER] <= PROVIDER_MAY_IMPORT
    # And loads no more as the core starts it: isolated, the package on the path.
    code = (f"import sys; sys.path.insert(0, {str(PACKAGE.parent)!r}); import {PROVIDER}; "
            "print('\\n'.join(sorted(m for m in sys.modules if m == 'vostrel' or m.startswith('vostrel.'))))")
    out = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, check=True, text=True)
    assert set(out.stdout.split()) == PROVIDER_MAY_LOAD


def test_every_module_parses_as_python_3_9():
    for path in module_files(PACKAGE).values():
        ast.parse(path.read_bytes(), str(path), feature_version=(3, 9))


def test_the_adapters_raise_the_api_error_without_loading_the_api():
    code = (f"import sys; sys.path.insert(0, {str(PACKAGE.parent)!r}); import vostrel.adapters; "
            "loaded = 'vostrel.api' in sys.modules; import vostrel, vostrel._errors, vostrel.api; "
            "from vostrel.adapters import ConsumptionError; "
            "print(loaded, vostrel.VostrelError is vostrel.api.VostrelError is vostrel._errors.VostrelError, "
            "issubclass(ConsumptionError, vostrel.VostrelError), vostrel.VostrelError.__module__)")
    out = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, check=True, text=True)
    assert out.stdout.split() == ["False", "True", "True", "vostrel.api"]
