import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import pytest  # noqa: E402

from display_fixtures import *  # noqa: E402,F401,F403
from wayland_session import WestonSession  # noqa: E402
from xsession import reap_orphans  # noqa: E402


@pytest.fixture
def weston(reaper):
    """A headless Weston of the test's own, with a fresh temporary home."""
    with WestonSession() as session:
        yield session
        reap_orphans(keep=session.server_pids())
