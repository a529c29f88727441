import os
import subprocess

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "postgres: needs the PostgreSQL server of AMPGAIN_TEST_POSTGRES")


class Programs:
    """The build tree's programs, as the ctest entry names them."""

    def __init__(self):
        self.exe = os.environ["AMPGAIN_EXE"]
        self.gen = os.environ["AMPGAIN_GEN_EXE"]
        self.report = os.environ["AMPGAIN_REPORT_EXE"]
        self.campaign = os.environ["AMPGAIN_CAMPAIGN_EXE"]
        self.limits = os.environ["AMPGAIN_DEFAULT_LIMITS"]

    def run(self, *args, cwd=None, check=True):
        return subprocess.run([str(a) for a in args], cwd=cwd, check=check, capture_output=True,
                              text=True)


@pytest.fixture(scope="session")
def programs():
    return Programs()
