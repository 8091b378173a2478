"""The package's version, the one place it is written."""

__version__ = "0.9.0"
