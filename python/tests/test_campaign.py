"""ampgain.Campaign: the tables of `ampgain-campaign export --csv` as pandas
DataFrames, on SQLite and on PostgreSQL."""

import os
import shutil
import subprocess
import urllib.parse
import uuid

import pandas as pd
import pytest

import ampgain

CHIPS = ["100001", "100002", "100003"]


def postgres_database():
    """A new database on the test server, and a function that drops it."""
    server = os.environ.get("AMPGAIN_TEST_POSTGRES")
    if not server:
        pytest.skip("no PostgreSQL server: set AMPGAIN_TEST_POSTGRES")
    host = urllib.parse.parse_qs(urllib.parse.urlparse(server).query)["host"][0]
    name = "py" + uuid.uuid4().hex[:12]
    tools = os.environ.get("AMPGAIN_PG_BIN", "/usr/bin")
    subprocess.run([os.path.join(tools, "createdb"), "-h", host, "-U", "ampgain", name],
                   check=True)
    # --force: a Campaign of the test may still hold its connection.
    return (f"postgresql://ampgain@/{name}?host={host}",
            lambda: subprocess.run([os.path.join(tools, "dropdb"), "--force", "-h", host, "-U",
                                    "ampgain", name], check=True))


@pytest.fixture(params=["SQLite", pytest.param("PostgreSQL", marks=pytest.mark.postgres)])
def campaign_db(request, programs, tmp_path):
    """A campaign of three chips, an odd and an even run each, chip 100003's
    even run twice, and a run without frames (no channel measured)."""
    runs = []
    for i, chip in enumerate(CHIPS):
        folder = tmp_path / "runs" / chip
        folder.mkdir(parents=True)
        for half, seed in (("odd", 10 + i), ("even", 20 + i)):
            path = folder / f"1015{seed}_korvo{chip}_20mV_calib-{half}_adc.txt"
            programs.run(programs.gen, "--seed", seed, "--frames", 8, f"--{half}-only", path)
            runs.append(f"{chip} 20mV_calib-{half} {path}")
    again = tmp_path / "runs" / "again" / "101630_korvo100003_20mV_calib-even_adc.txt"
    again.parent.mkdir()
    programs.run(programs.gen, "--seed", 31, "--frames", 8, "--even-only", again)
    runs.append(f"100003 20mV_calib-even {again}")
    empty = tmp_path / "runs" / "empty" / "101700_korvo100004_20mV_calib_adc.txt"
    empty.parent.mkdir()
    empty.write_text("0 0 0\n" * 10)
    runs.append(f"100004 20mV_calib {empty}")
    (tmp_path / "runs.txt").write_text("\n".join(runs) + "\n")

    if request.param == "SQLite":
        db, drop = str(tmp_path / "qa.db"), lambda: None
    else:
        db, drop = postgres_database()
    env = dict(os.environ, AMPGAIN_REPORT_EXE=programs.report)
    subprocess.run([programs.campaign, "calibrate", "--jobs", "2", db,
                    tmp_path / "runs.txt"], check=True, capture_output=True, env=env)
    yield db
    drop()


def exported(programs, db, folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    programs.run(programs.campaign, "export", db, "--csv", folder)
    return {name[:-4]: pd.read_csv(folder / name) for name in os.listdir(folder)}


def test_tables_are_the_csv_export(programs, campaign_db, tmp_path):
    tables = exported(programs, campaign_db, tmp_path / "tables")
    campaign = ampgain.Campaign(campaign_db)

    pd.testing.assert_frame_equal(campaign.runs(), tables["runs"])
    assert len(campaign.runs()) == 8
    all_channels = tables["channels"]
    measured = all_channels[(all_channels["measured"] == True)  # noqa: E712
                            & (all_channels["status"] != "no data")]
    pd.testing.assert_frame_equal(campaign.channels(), measured.reset_index(drop=True))
    # Every run has 32 rows in the export; here the pulsed half of each odd
    # or even run, and nothing of the run without frames.
    assert len(tables["channels"]) == 8 * 32
    assert len(campaign.channels()) == 7 * 16
    assert "100004" not in set(campaign.channels()["chip"].astype(str))
    if "chips" in tables:
        pd.testing.assert_frame_equal(campaign.chips(), tables["chips"])


def test_history_is_one_chips_measured_channels_oldest_first(programs, campaign_db):
    campaign = ampgain.Campaign(campaign_db)
    history = campaign.history("100003")
    assert set(history["chip"].astype(str)) == {"100003"}
    assert len(history) == 3 * 16
    assert set(history["channel"]) == set(range(0, 32, 2)) | set(range(1, 32, 2))
    assert list(history["run_time"]) == sorted(history["run_time"])
    assert campaign.history(100003).equals(history)
    assert campaign.history("100004").empty
    assert campaign.history("999").empty


def test_chips_have_one_verdict_each(campaign_db):
    chips = ampgain.Campaign(campaign_db).chips()
    assert sorted(chips["chip"].astype(str)) == CHIPS + ["100004"]
    assert set(chips["verdict"].dropna()) <= {"PASS", "FAIL", "INCOMPLETE"}


def test_a_missing_store_is_an_error(tmp_path):
    with pytest.raises(ampgain.Error):
        ampgain.Campaign(tmp_path / "no" / "such.db")
    assert not (tmp_path / "no").exists()
