"""The groups of crash trials that scripts/crash-trials runs, one module each, and
the helpers they share (common)."""
