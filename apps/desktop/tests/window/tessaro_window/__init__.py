"""The harness that drives the real Tessaro window (see session.py)."""
from .session import *  # noqa: F401,F403
