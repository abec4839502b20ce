"""The built program for the orlix module's tests (ORLIX_EXE, else the release tree's)."""
import os

import pytest

from tables import ROOT


@pytest.fixture(scope="session")
def orlix_exe():
    exe = os.environ.get("ORLIX_EXE")
    if not exe:
        exe = str(ROOT / "build" / "release" / "examples" / "edgedetection" / "orlix")
    if not os.access(exe, os.X_OK):
        pytest.fail(f"the orlix program is not built: {exe} (set ORLIX_EXE)")
    return exe
