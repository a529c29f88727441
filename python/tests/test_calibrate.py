"""ampgain.calibrate and ampgain.read_record against the programs: the same
gain log as ampgain.exe, byte for byte, and the same numbers as
ampgain-report's JSON record, on generated runs."""

import gzip
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ampgain

# name, tag, generator options
RUNS = [
    ("tpc", "20mV_calib", ["--seed", "1"]),
    ("tpc-odd-crlf", "20mV_calib-odd", ["--seed", "3", "--odd-only", "--crlf"]),
    ("tpc-noisy", "20mV_calib", ["--seed", "5", "--noise", "6", "--frames", "20"]),
    ("tpc-faults", "20mV_calib", ["--seed", "6", "--channel-noise", "4:9", "--timing", "9:5",
                                  "--nonlinearity", "12:0.4", "--gains", ",".join(
                                      ["8.5"] * 20 + ["30"] + ["8.5"] * 11)]),
    ("oxel", "4mV_calib", ["--seed", "2", "--oxel"]),
]


def generate(programs, folder, name, options):
    path = folder / f"123510_korvo100000_{name}_adc.txt"
    programs.run(programs.gen, *options, path)
    return path


@pytest.mark.parametrize("name,tag,options", RUNS, ids=[r[0] for r in RUNS])
def test_same_gain_log_and_numbers_as_the_programs(programs, tmp_path, name, tag, options):
    adc = generate(programs, tmp_path, name, options)
    programs.run(programs.exe, "100000", tag, adc.name, cwd=tmp_path)
    log = (tmp_path / f"gain_korvo100000_{tag}.log").read_bytes()
    programs.run(programs.report, "--limits", programs.limits, "100000", tag, adc.name,
                 cwd=tmp_path, check=False)
    record = tmp_path / f"gain_korvo100000_{tag}.json"

    cal = ampgain.calibrate(adc, chip="100000", tag=tag, limits=programs.limits)

    assert cal.gain_log.encode() == log
    logged = {int(line[:2]): float(line[9:15]) for line in log.decode().splitlines()[1:]}
    # The log also has the unpulsed half of an odd or even run, which the
    # arrays leave out as the CSV export does.
    assert {ch for ch in logged if cal.measured[ch]} == set(np.flatnonzero(~np.isnan(cal.gains)))
    for ch in np.flatnonzero(cal.measured):
        assert f"{cal.gains[ch]:5.2f}" == f"{logged[ch]:5.2f}"
    assert cal.measured.sum() == (16 if tag.endswith("-odd") else 32)
    assert cal.gains.shape == (32,) and cal.gains.dtype == np.float64
    assert cal.units["gain"] == "mV/fC" and cal.gains is cal.gain

    # The record ampgain-report wrote, read back, holds the same numbers.
    stored = ampgain.read_record(record)
    assert stored.gain_log == cal.gain_log
    assert stored.channel_arrays == cal.channel_arrays and "noise_adc" in cal.channel_arrays
    np.testing.assert_array_equal(stored.measured, cal.measured)
    for quantity in cal.channel_arrays + ("passed",):
        np.testing.assert_array_equal(getattr(stored, quantity), getattr(cal, quantity),
                                      err_msg=quantity)
    assert stored.verdict == cal.verdict and stored.verdict_line == cal.verdict_line
    assert list(stored.status) == list(cal.status)
    for flag in cal.flags:
        np.testing.assert_array_equal(stored.flags[flag], cal.flags[flag], err_msg=flag)


def test_planted_faults_show_in_the_flags_and_the_verdict(programs, tmp_path):
    name, tag, options = RUNS[3]
    cal = ampgain.calibrate(generate(programs, tmp_path, name, options), chip=100000, tag=tag,
                            limits=programs.limits)
    assert cal.verdict == "FAIL"
    assert cal.flags["noisy"][4] and cal.flags["pulse timing off"][9]
    assert cal.flags["nonlinear"][12] and cal.flags["far from median"][20]
    assert cal.noise_adc[4] > 3 * np.nanmedian(cal.noise_adc)
    assert 20 in cal.bad_channels and cal.passed[20] == 0.0
    assert cal.gains[20] == pytest.approx(30, rel=0.05)


def test_compressed_run_gives_the_plain_runs_calibration(programs, tmp_path):
    plain = generate(programs, tmp_path, "tpc", ["--seed", "4"])
    packed = tmp_path / "packed" / plain.name
    packed.parent.mkdir()
    packed.with_suffix(".txt.gz").write_bytes(gzip.compress(plain.read_bytes()))
    a = ampgain.calibrate(plain, chip=1, tag="20mV", limits=programs.limits)
    b = ampgain.calibrate(packed.with_suffix(".txt.gz"), chip=1, tag="20mV",
                          limits=programs.limits)
    assert a.gain_log == b.gain_log
    np.testing.assert_array_equal(a.gains, b.gains)
    np.testing.assert_array_equal(a.noise_adc, b.noise_adc)


def test_a_run_without_frames_has_nan_everywhere(programs, tmp_path):
    adc = tmp_path / "123510_korvo5_20mV_calib_adc.txt"
    adc.write_text(" ".join(["0"] * 32) + "\n" * 1 + ("0 " * 32 + "\n") * 30)
    programs.run(programs.exe, "5", "20mV_calib", adc.name, cwd=tmp_path)
    cal = ampgain.calibrate(adc, chip=5, tag="20mV_calib", limits=programs.limits)
    assert cal.gain_log.encode() == (tmp_path / "gain_korvo5_20mV_calib.log").read_bytes()
    assert cal.gain_log == "Channel #  Calib (mV/fC)\n"
    assert not cal.measured.any()
    for quantity in ("gains", "gain_errors", "intercepts", "noise_adc", "enc_electrons"):
        assert np.isnan(getattr(cal, quantity)).all(), quantity
    assert cal.flags["no data"].all()
    assert cal.verdict == "INCOMPLETE"


def program_error(result):
    """The last message line of a program, without its prefix."""
    return result.stderr.splitlines()[-1].split(": ", 1)[1]


def test_errors_are_exceptions_with_the_programs_messages(programs, tmp_path):
    good = generate(programs, tmp_path, "tpc", ["--seed", "1", "--frames", "3"])
    long_line = tmp_path / "123510_korvo1_20mV_adc.txt"
    long_line.write_text(good.read_text()[:5000] + "1" * 100000 + "\n")
    bad_limits = tmp_path / "limits.toml"
    bad_limits.write_text("schema = 99\n")
    # what the module is asked, what the program is asked: the same message
    cases = [
        (lambda: ampgain.calibrate(tmp_path / "missing.txt", chip=1, tag="20mV",
                                   limits=programs.limits),
         [programs.exe, "1", "20mV", tmp_path / "missing.txt"]),
        (lambda: ampgain.calibrate(good, chip="1/2", tag="20mV", limits=programs.limits),
         [programs.exe, "1/2", "20mV", good]),
        (lambda: ampgain.calibrate(good, chip=1, tag="20mV/x", limits=programs.limits),
         [programs.exe, "1", "20mV/x", good]),
        (lambda: ampgain.calibrate(long_line, chip=1, tag="20mV", limits=programs.limits),
         [programs.exe, "1", "20mV", long_line]),
        (lambda: ampgain.calibrate(good, chip=1, tag="20mV", limits=bad_limits),
         [programs.report, "--limits", bad_limits, "1", "20mV", good]),
        (lambda: ampgain.Campaign(good),
         [programs.campaign, "status", good]),
    ]
    for call, program in cases:
        ran = programs.run(*program, cwd=tmp_path, check=False)
        assert ran.returncode != 0, program
        with pytest.raises(ampgain.Error) as raised:
            call()
        assert str(raised.value) == program_error(ran), program
        assert isinstance(raised.value, RuntimeError)


def test_read_record_refuses_what_is_not_a_record(tmp_path):
    for text in ["", "{", '{"schema": 2}', "[1, 2]"]:
        path = tmp_path / "not-a-record.json"
        path.write_text(text)
        with pytest.raises(ampgain.Error, match="not-a-record.json"):
            ampgain.read_record(path)
    with pytest.raises(ampgain.Error, match="missing.json"):
        ampgain.read_record(tmp_path / "missing.json")


def test_other_threads_run_while_a_run_is_read(programs, tmp_path):
    """The run comes through a pipe that this process itself fills from
    another thread: calibrate can only finish if it lets go of the GIL."""
    adc = generate(programs, tmp_path, "tpc", ["--seed", "8", "--frames", "20"])
    fifo = tmp_path / "pipe_adc.txt"
    os.mkfifo(fifo)
    script = textwrap.dedent(f"""
        import threading, ampgain
        data = open({str(adc)!r}, "rb").read()
        def feed():
            with open({str(fifo)!r}, "wb") as pipe:
                for at in range(0, len(data), 4096):
                    pipe.write(data[at:at + 4096])
        threading.Thread(target=feed).start()
        print(ampgain.calibrate({str(fifo)!r}, chip=1, tag="20mV", limits={programs.limits!r}).gain_log, end="")
    """)
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == ampgain.calibrate(adc, chip=1, tag="20mV", limits=programs.limits).gain_log


def test_default_limits_are_those_of_ampgain_report(programs, tmp_path):
    adc = generate(programs, tmp_path, "tpc", ["--seed", "9", "--channel-noise", "3:12"])
    ran = programs.run(programs.report, "1", "20mV_calib", adc.name, cwd=tmp_path)
    cal = ampgain.calibrate(adc, chip=1, tag="20mV_calib")
    assert cal.verdict_line == ran.stdout.splitlines()[-1]
    assert cal.verdict == "FAIL"
    assert cal.warnings == []
