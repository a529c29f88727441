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

# The per-channel quantities, each a numpy array of the 32 channels with NaN
# where the channel has no value.
CHANNEL_ARRAYS = (
    "gains",
    "gain_errors",
    "gain_errors_amplitude_only",
    "intercepts",
    "intercept_errors",
    "chi2",
    "ndf",
    "chi2_per_ndf",
    "pedestal_adc",
    "pedestal_mv",
    "noise_adc",
    "noise_mv",
    "pedestal_drift_adc",
    "enc_electrons",
    "inl_percent",
    "peak_time_mean",
    "peak_time_rms",
    "max_amplitude_mv",
    "baseline_adc",
    "baseline_error_adc",
    "passed",
)


class Calibration:
    """One chip's calibration: a run just calibrated, or a JSON record read back.

    Per channel (numpy arrays of 32, NaN where not measured): the names in
    CHANNEL_ARRAYS (gains and errors in mV/fC, intercepts in mV, `passed` 1.0,
    0.0 or NaN for a channel not judged); `status` and `reasons` (arrays of
    text), `flags` (a dict of flag name to a boolean array). For the chip:
    `chip`, `tag`, `config`, `verdict` ("PASS", "FAIL", "INCOMPLETE"),
    `verdict_line`, `bad_channels`, `median_gain`, `gain_log` (the gain log
    of ampgain.exe, byte for byte).
    """

    def __init__(self, values):
        flag_names = values.pop("flag_names")
        for name, value in values.items():
            setattr(self, name, value)
        for name in CHANNEL_ARRAYS:
            setattr(self, name, np.asarray(values[name], dtype=float))
        self.status = np.array(values["status"], dtype=object)
        self.reasons = np.array([tuple(r) for r in values["reasons"]] + [()], dtype=object)[:-1]
        names = sorted({f for channel in flag_names for f in channel} | set(_ampgain.FLAG_NAMES))
        self.flags = {f: np.array([f in channel for channel in flag_names]) for f in names}

    @property
    def measured(self):
        """The channels with data (a boolean array)."""
        return self.status != "no data"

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
        """One row per run and measured channel."""
        channels = self._tables()["channels"]
        return channels[channels["status"] != "no data"].reset_index(drop=True)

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
