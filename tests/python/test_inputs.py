"""What the module accepts and refuses: array layouts, dtypes and shapes, parameter names,
types and values, and failures of the library raised as orlix.Error with their codes."""
import subprocess

import numpy as np
import pytest

import orlix
from tables import DATA


@pytest.fixture(scope="module")
def img():
    return orlix.load_image(DATA / "pic1.png")


@pytest.fixture(scope="module")
def chain(img):
    edgels = orlix.detect_edgels(img)
    linked, curves = orlix.link_curves(edgels, img.shape)
    return edgels, linked, curves


def test_parameters_are_the_programs_with_its_defaults(orlix_exe):
    """orlix.parameters() is the program's --params list: same names, order, types and defaults."""
    listed = subprocess.run([orlix_exe, "--params"], capture_output=True, text=True, check=True).stdout
    expected = []
    for line in listed.splitlines():
        name, kind, default = line.split("\t")
        if kind == "files":  # -params, the scanner's own
            continue
        value = {"int": int, "float": float, "string": lambda s: s.strip('"')}[kind](default)
        expected.append((name, value))
    got = orlix.parameters()
    assert [n for n, _ in expected] == list(got)
    for name, value in expected:
        if isinstance(value, float):
            assert got[name] == pytest.approx(value, rel=1e-5), name  # printed with %g
        else:
            assert got[name] == value, name
    # The named form's own defaults, not the positional form's.
    assert got["minLineSegmentLength"] == 2 and got["outFlags"] == 32 and got["useDoG"] == 0


def test_keywords_change_the_stage_as_the_parameter_does(img):
    default = orlix.detect_edgels(img)
    assert np.array_equal(default, orlix.detect_edgels(img, orientationEnergyThreshold=orlix.parameters()[
        "orientationEnergyThreshold"]))
    fewer = orlix.detect_edgels(img, orientationEnergyThreshold=4000.0)
    assert 0 < len(fewer) < len(default)
    assert not np.array_equal(orlix.detect_edgels(img, useDoG=1)[:10], default[:10])


@pytest.mark.parametrize("view", [
    lambda a: a[::-1],                  # negative row stride
    lambda a: a[:, ::-1],               # negative column stride
    lambda a: np.asfortranarray(a),     # column-major
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # every second column of a wider array
    lambda a: a[..., ::-1][..., ::-1],  # channel stride -1 twice: a view equal to the image
])
def test_strided_images_are_copied_as_they_read(img, view):
    v = view(img)
    assert np.array_equal(orlix.detect_edgels(v), orlix.detect_edgels(np.ascontiguousarray(v)))


def test_strided_records_are_read_as_they_read(chain, img):
    edgels, linked, curves = chain
    every_second = edgels[::2]
    _, c1 = orlix.link_curves(every_second, img.shape)
    _, c2 = orlix.link_curves(every_second.copy(), img.shape)
    assert len(c1) == len(c2) and all(np.array_equal(a, b) for a, b in zip(c1, c2))
    lines = orlix.fit_lines(linked, curves)
    assert np.array_equal(orlix.fit_lines(linked, [c[::-1] for c in curves]), orlix.fit_lines(
        linked, [np.ascontiguousarray(c[::-1]) for c in curves]))
    reversed_lines = lines[::-1]
    assert np.array_equal(orlix.draw_lines(img, reversed_lines), orlix.draw_lines(img, reversed_lines.copy()))


@pytest.mark.parametrize("bad,error", [
    (np.zeros((8, 8), np.float64), TypeError),
    (np.zeros((8, 8, 3), np.int16), TypeError),
    (np.zeros((8, 8, 3), np.float32), ValueError),
    (np.zeros((8, 8, 4), np.uint8), ValueError),
    (np.zeros((8,), np.uint8), ValueError),
    (np.zeros((8, 8, 3, 1), np.uint8), ValueError),
    (np.zeros((0, 8), np.uint8), ValueError),
    ([[0, 1], [2, 3]], TypeError),
])
def test_bad_images_raise(bad, error):
    with pytest.raises(error):
        orlix.detect_edgels(bad)
    with pytest.raises(error):
        orlix.save_image("/nonexistent/never.png", bad)


def test_bad_records_raise(chain, img):
    edgels, linked, curves = chain
    with pytest.raises(TypeError, match="edgel_dtype"):
        orlix.link_curves(np.zeros(4, np.float32), img.shape)
    with pytest.raises(TypeError, match="edgel_dtype"):
        orlix.link_curves(edgels[["x", "y"]], img.shape)
    with pytest.raises(ValueError):
        orlix.link_curves(edgels.reshape(1, -1), img.shape)
    with pytest.raises(TypeError):
        orlix.fit_lines(linked, [np.array([0.5, 1.5])])
    with pytest.raises(IndexError):
        orlix.fit_lines(linked, [np.array([0, len(linked)])])
    with pytest.raises(IndexError):
        orlix.break_curves(linked, [np.array([-1, 0])])
    with pytest.raises(TypeError, match="line_dtype"):
        orlix.detect_vanishing_points(edgels, img.shape)
    with pytest.raises(ValueError):
        orlix.link_curves(edgels, (0, 5))
    ellipses, supports = orlix.detect_ellipses(linked, curves)
    with pytest.raises(ValueError):
        orlix.draw_ellipses(img, linked, ellipses, supports + [np.array([0])])


@pytest.mark.parametrize("kwargs,error", [
    ({"orientationEnergy": 400.0}, TypeError),           # no such parameter
    ({"margin": 4.5}, TypeError),                        # an int parameter
    ({"orientationEnergyThreshold": "400"}, TypeError),  # a float parameter
    ({"infile": 3}, TypeError),                          # a string parameter
])
def test_bad_parameters_raise(img, kwargs, error):
    with pytest.raises(error):
        orlix.detect_edgels(img, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"steerableFilterScale": 1e6},
    {"orientationEnergyThreshold": float("nan")},
    {"margin": 2**31},
    {"threads": -1},
])
def test_values_the_program_refuses_raise_its_message(img, kwargs):
    with pytest.raises(orlix.Error) as caught:
        orlix.detect_edgels(img, **kwargs)
    assert caught.value.code == orlix.E_INVALIDARG == 0x80070057
    assert next(iter(kwargs)) in caught.value.message


def test_library_failures_raise_error_with_code(img, tmp_path):
    with pytest.raises(orlix.Error) as caught:
        orlix.detect_edgels(img, steerableFilterScale=0.5)  # the detector refuses scales below 1
    assert caught.value.code == orlix.E_INVALIDARG and "0x80070057" in str(caught.value)
    with pytest.raises(orlix.Error) as caught:
        orlix.load_image(tmp_path / "missing.png")
    assert caught.value.code == orlix.E_FILE_NOT_FOUND
    (tmp_path / "text.png").write_text("not an image")
    with pytest.raises(orlix.Error) as caught:
        orlix.load_image(tmp_path / "text.png")
    assert caught.value.code == orlix.E_IMG_FILE_UNKNOWN_FORMAT
    with pytest.raises(orlix.Error) as caught:
        orlix.save_image(tmp_path / "out.xyz", img)
    assert caught.value.code == 0x80004001  # no container for the extension
    with pytest.raises(ValueError):
        orlix.load_image(DATA / "pic1.png", mode="cmyk")
    with pytest.raises(orlix.Error):
        orlix.detect_vanishing_points(np.zeros(0, orlix.line_dtype), img.shape, seed=-1)


RGB = np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)
GREY = np.arange(5 * 7, dtype=np.uint8).reshape(5, 7)
FLOAT = np.arange(5 * 7, dtype=np.float32).reshape(5, 7) / 64.0


@pytest.mark.parametrize("image,ext", [(RGB, ".png"), (GREY, ".png"), (RGB, ".tif"), (GREY, ".tif"),
                                       (FLOAT, ".tif"), (RGB, ".bmp")])
def test_save_and_load_round_trip(tmp_path, image, ext):
    path = tmp_path / ("a" + ext)
    orlix.save_image(path, image)
    mode = {np.dtype(np.uint8): "rgb" if image.ndim == 3 else "gray", np.dtype(np.float32): "float"}[image.dtype]
    back = orlix.load_image(str(path), mode=mode)
    assert back.dtype == image.dtype and np.array_equal(back, image)


def test_empty_inputs_give_empty_results(img):
    none = np.zeros(0, orlix.edgel_dtype)
    linked, curves = orlix.link_curves(none, img.shape)
    assert len(linked) == 0 and curves == []
    assert len(orlix.fit_lines(none, [])) == 0
    assert orlix.break_curves(none, []) == []
    ellipses, supports = orlix.detect_ellipses(none, [])
    assert len(ellipses) == 0 and supports == []
    points, point_lines, lines = orlix.detect_vanishing_points(np.zeros(0, orlix.line_dtype), img.shape, seed=1)
    assert len(points) == orlix.parameters()["numVPoints"] and not (points["score"] > 0).any()
