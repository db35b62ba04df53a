"""Quickstart: import Volmera and report its version."""

import volmera

print(f"volmera {volmera.__version__}")
