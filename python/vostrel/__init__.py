"""Python entry point of the vostrel dataset review core."""

__version__ = "0.9.0"
