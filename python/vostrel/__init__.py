"""Python entry point of the vostrel dataset review core.

`vostrel.call(command, *args)` runs any command and returns its envelope;
the typed wrappers (`vostrel.run`, `vostrel.export`, ...) cover the common
ones. A failed command raises `vostrel.VostrelError`."""

from vostrel._version import __version__  # noqa: F401

__all__ = [
    "VostrelError", "artifact_schema", "call", "capabilities", "consume_info", "consume_plan", "export",
    "export_info", "init", "run", "run_pipeline", "seal", "status",
]


# The API loads on first use, so that what runs inside this package without
# it (the sandboxed transform provider, the entry point) does not load it.
def __getattr__(name: str):
    if name in __all__ or name == "api":
        import importlib

        api = importlib.import_module("vostrel.api")
        return api if name == "api" else getattr(api, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted({*globals(), *__all__, "api"})
