"""The shipped kovrel.pyi describes the module as it is."""
import os
import shutil
import subprocess
import sys

import kovrel


def test_stub_matches_the_module(tmp_path):
    stub = os.path.join(os.path.dirname(kovrel.__file__), "kovrel.pyi")
    assert os.path.exists(stub), "kovrel.pyi is not installed beside the module"
    # mypy does not search site-packages for a lone top-level stub: give it the installed one.
    shutil.copy(stub, tmp_path / "kovrel.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kovrel"],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
