"""Python entry point of the vostrel dataset review core.

`vostrel.call(command, *args)` runs any command and returns its envelope;
the typed wrappers (`vostrel.run`, `vostrel.export`, ...) cover the common
ones. A failed command raises `vostrel.VostrelError`."""

__version__ = "0.9.0"

from vostrel.api import (  # noqa: E402
    VostrelError,
    artifact_schema,
    call,
    capabilities,
    consume_info,
    consume_plan,
    export,
    export_info,
    init,
    run,
    run_pipeline,
    seal,
    status,
)

__all__ = [
    "VostrelError", "artifact_schema", "call", "capabilities", "consume_info", "consume_plan", "export",
    "export_info", "init", "run", "run_pipeline", "seal", "status",
]
