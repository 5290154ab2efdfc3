import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from display_fixtures import *  # noqa: E402,F401,F403


@pytest.fixture
def probe() -> str:
    """The client's own shell that loads an address given to it (MIRTELO_PROBE)."""
    path = os.environ.get("MIRTELO_PROBE")
    if not path:
        pytest.fail("run through CTest, or set MIRTELO_PROBE")
    return path
