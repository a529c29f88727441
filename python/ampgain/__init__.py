"""ampgain from Python: calibrate a test-pulse run, read a JSON record back,
open a campaign store.

    import ampgain
    cal = ampgain.calibrate("123510_korvo100000_20mV_calib-odd_adc.txt",
                            chip="100000", tag="20mV_calib-odd")
    cal.gains, cal.gain_errors, cal.verdict, cal.gain_log
    campaign = ampgain.Campaign("qa.db")       # or a postgresql:// string
    campaign.runs(), campaign.channels(), campaign.chips(), campaign.history("100002")

Failures raise ampgain.Error with the message the programs print.
"""

import os
import tempfile

import numpy as np

from ._ampgain import Error
from . import _ampgain

__all__ = ["Calibration", "Campaign", "Error", "calibrate", "read_record"]

# Short names of the most used per-channel arrays.
ALIASES = {
    "gains": "gain",
    "gain_errors": "gain_error",
    "intercepts": "intercept",
    "intercept_errors": "intercept_error",
}


class Calibration:
    """One chip's calibration: a run just calibrated, or a JSON record read back.

    Per channel, a numpy array of 32 floats for every number of the record's
    channels, named as the column of the CSV export (`gain`, `gain_error`,
    `noise_adc`, `enc_electrons`, ...; `units` gives each one's unit), NaN
    where the channel has no value and, as in the export, for the quantities
    of the pulse where the run did not measure the channel; `gains`,
    `gain_errors`, `intercepts` and `intercept_errors` are the same arrays.
    `measured` (booleans), `passed` (1.0, 0.0, NaN for a channel not judged),
    `status` and `reasons` (arrays of text), `flags` (a dict from flag name to
    a boolean array). For the chip: `chip`, `tag`, `config`, `verdict`
    ("PASS", "FAIL", "INCOMPLETE"), `verdict_line`, `bad_channels`,
    `median_gain`, and `gain_log`, the gain log of ampgain.exe byte for byte.
    """

    def __init__(self, values):
        arrays = values.pop("arrays")
        flag_names = values.pop("flag_names")
        for name, value in values.items():
            setattr(self, name, value)
        self.channel_arrays = tuple(arrays)
        for name, value in arrays.items():
            setattr(self, name, np.asarray(value, dtype=float))
        for alias, name in ALIASES.items():
            setattr(self, alias, getattr(self, name))
        self.measured = np.array(values["measured"], dtype=bool)
        self.passed = np.asarray(values["passed"], dtype=float)
        self.status = np.array(values["status"], dtype=object)
        self.reasons = np.empty(len(values["reasons"]), dtype=object)
        for ch, reasons in enumerate(values["reasons"]):
            self.reasons[ch] = tuple(reasons)
        names = sorted({f for channel in flag_names for f in channel} | set(_ampgain.FLAG_NAMES))
        self.flags = {f: np.array([f in channel for channel in flag_names]) for f in names}

    def __repr__(self):
        return f"<ampgain.Calibration chip {self.chip} tag {self.tag}: {self.verdict_line}>"


def _default_limits():
    """The build tree's limits (build/share/ampgain, as the programs there
    find them); None for the installed default, which the programs' rule finds."""
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                          "share", "ampgain", "limits.toml")
    return os.path.realpath(beside) if os.path.isfile(beside) else None


def calibrate(path, chip, tag, limits=None):
    """Calibrates the ADC file `path` (plain or compressed) as ampgain-report
    does, judged against the QA limits file `limits` (the installed default
    limits when None). `chip` and `tag` are ampgain.exe's chipstring and
    config (a tag with "4mV" in it selects the Oxel configuration)."""
    limits = _default_limits() if limits is None else os.fspath(limits)
    return Calibration(_ampgain.calibrate(os.fspath(path), str(chip), str(tag), limits))


def read_record(path):
    """The JSON record of ampgain-report at `path` as a Calibration."""
    return Calibration(_ampgain.read_record(os.fspath(path)))


class Campaign:
    """A campaign store (an SQLite file or a postgresql:// connection string),
    opened read-only. Its tables are those of `ampgain-campaign export --csv`,
    as pandas DataFrames, with the units in the column names."""

    def __init__(self, db):
        self._store = _ampgain.Campaign(os.fspath(db))

    def _tables(self):
        import pandas as pd

        with tempfile.TemporaryDirectory(prefix="ampgain-") as folder:
            self._store.export_csv(folder)
            return {name[: -len(".csv")]: pd.read_csv(os.path.join(folder, name))
                    for name in os.listdir(folder) if name.endswith(".csv")}

    def runs(self):
        """One row per stored run."""
        return self._tables()["runs"]

    def channels(self):
        """One row per run and measured channel: `measured` true, and data
        (a run without frames measured nothing)."""
        channels = self._tables()["channels"]
        kept = (channels["measured"] == True) & (channels["status"] != "no data")  # noqa: E712
        return channels[kept].reset_index(drop=True)

    def chips(self):
        """One row per chip: its latest verdict, its odd and even runs taken
        together, as `ampgain-campaign status` gives it."""
        import io

        import pandas as pd

        tables = self._tables()
        if "chips" in tables:
            return tables["chips"]
        return pd.read_csv(io.StringIO(self._store.chips_csv()))

    def history(self, chip):
        """The measured channels of every run of `chip`, oldest run first."""
        channels = self.channels()
        return channels[channels["chip"].astype(str) == str(chip)].reset_index(drop=True)
