"""orlix.run is the program; the unseeded vanishing-point search draws from the process-wide
generator as the program does; the silhouette is the program's; calls from several threads
give the results of calls one after another."""
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import orlix
from tables import DATA, curve_table, run_program, vanishing_table


def files_of(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("threads", [1, 2])
def test_run_writes_the_programs_files(orlix_exe, tmp_path, threads):
    # Without the vanishing points, which depend on the draws made before in this process.
    params = dict(outFlags=15, breakCurves=1, threads=threads)
    run_program(orlix_exe, DATA, tmp_path / "program", **dict(params, threads=1))
    result = orlix.run(DATA, tmp_path / "module", **params)
    assert result.status == 0, result.errors
    assert "Processing image" in result.output and "[TIMING]" in result.output
    program, module = files_of(tmp_path / "program"), files_of(tmp_path / "module")
    assert len(program) >= 20 and program.keys() == module.keys()
    for name in program:
        assert program[name] == module[name], name


def test_run_reports_failures_and_refusals(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "broken.png").write_text("not an image")
    result = orlix.run(tmp_path / "in", tmp_path / "out")
    # As the program says it: on its standard output.
    assert result.status == 1 and "Error in loading image" in result.output and "broken.png" in result.output
    with pytest.raises(TypeError):
        orlix.run(tmp_path / "in", tmp_path / "out", noSuchParameter=1)
    with pytest.raises(orlix.Error) as caught:
        orlix.run(tmp_path / "in", tmp_path / "out", numVPoints=10**6)
    assert caught.value.code == orlix.E_INVALIDARG and "numVPoints" in caught.value.message
    with pytest.raises(orlix.Error) as caught:
        orlix.run(tmp_path / "in", tmp_path / "out", params=tmp_path / "missing.params")
    assert caught.value.code == orlix.E_INVALIDARG


FRESH_PROCESS = r"""
import sys, numpy as np, orlix
data, out = sys.argv[1], sys.argv[2]
lines = []
for name in ("building.jpg", "building.jpg"):
    img = orlix.load_image(f"{data}/{name}")
    e, c = orlix.link_curves(orlix.detect_edgels(img), img.shape)
    lines.append((img, orlix.fit_lines(e, c)))
# The first search of a fresh process draws what a seed of 1 draws; the second goes on from there.
first = orlix.detect_vanishing_points(lines[0][1], lines[0][0])
again = orlix.detect_vanishing_points(lines[0][1], lines[0][0], seed=1)
assert np.array_equal(first[0], again[0])
second = orlix.detect_vanishing_points(lines[1][1], lines[1][0])
np.save(out + "/second.npy", second[0])
"""


def test_unseeded_search_draws_from_the_process_generator(orlix_exe, tmp_path):
    """Two searches in a fresh process give the program's tables of a run over two images, in
    order. The same photo twice: the program keeps the camera defaults of its first image."""
    indir = tmp_path / "in"
    indir.mkdir()
    for name in ("a.jpg", "b.jpg"):
        shutil.copy(DATA / "building.jpg", indir / name)
    run_program(orlix_exe, indir, tmp_path / "program", infile="*", outFlags=32, threads=1)
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", FRESH_PROCESS, str(DATA), str(tmp_path)], check=True, env=env,
                   timeout=300)
    second = np.load(tmp_path / "second.npy")
    table = (tmp_path / "program" / "text" / "b-vanishingpoints.txt").read_text()
    # The program's table without the segment lists (dumpVPlines 0).
    assert vanishing_table(second, [[]] * len(second), None, False) == table


def disk_image(size=200, radius=60):
    y, x = np.mgrid[:size, :size]
    img = np.full((size, size, 3), 255, np.uint8)
    img[(x - 90) ** 2 + (y - 110) ** 2 < radius ** 2] = (20, 40, 60)
    return img


def test_silhouette_is_the_programs(orlix_exe, tmp_path):
    indir = tmp_path / "in"
    indir.mkdir()
    img = disk_image()
    orlix.save_image(indir / "disk.png", img)
    run_program(orlix_exe, indir, tmp_path / "program", silhouette=1)
    edgels, curves, index, closed = orlix.extract_silhouette(img, outdir=tmp_path, prefix="m-")
    assert index >= 0 and closed
    assert curve_table(edgels, [curves[index]]) == (tmp_path / "program" / "text" / "disk-curves.txt").read_text()
    for mask in ("binary", "boutput"):
        assert (tmp_path / f"m-{mask}.png").read_bytes() == (tmp_path / "program" / f"disk-{mask}.png").read_bytes()
    # Without a folder the masks go to a scratch folder that is removed.
    again = orlix.extract_silhouette(img)
    assert np.array_equal(again[0], edgels) and again[2:] == (index, closed)
    blank = np.full((50, 50, 3), 255, np.uint8)
    _, none, index, closed = orlix.extract_silhouette(blank)
    assert none == [] and index == -1 and not closed


def test_threads_give_the_results_of_serial_calls():
    images = [orlix.load_image(DATA / name) for name in ("building.jpg", "board.jpg", "pic1.png", "box.png")]

    def chain(img):
        e, c = orlix.link_curves(orlix.detect_edgels(img), img.shape)
        lines = orlix.fit_lines(e, c)
        return lines, orlix.detect_vanishing_points(lines, img, seed=7)[0]

    serial = [chain(img) for img in images]
    results = [None] * len(images)

    def work(i):
        results[i] = chain(images[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (a_lines, a_points), (b_lines, b_points) in zip(serial, results):
        assert np.array_equal(a_lines, b_lines) and np.array_equal(a_points, b_points)
