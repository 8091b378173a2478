"""The control plane: executes run plans and pipeline configurations and delivers them."""
