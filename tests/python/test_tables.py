"""The module's stages, chained as the program chains them, give the program's tables and
overlays on the sample photos (tables compared as text, so to the printed precision; overlays
pixel for pixel)."""
import numpy as np
import pytest

import orlix
from tables import (DATA, PHOTOS, curve_table, edgel_table, ellipse_table, line_table, run_program,
                    vanishing_table)

# Edgels, curves (broken too), lines, ellipses and vanishing points, with each point's segments.
FLAGS = dict(outFlags=47, breakCurves=1, dumpVPlines=1)


def module_chain(img, **params):
    """The program's per-image chain for FLAGS, with the module's functions."""
    out = {}
    out["edgels"] = orlix.detect_edgels(img, **params)
    edgels, curves = orlix.link_curves(out["edgels"], img.shape, **params)
    out["linked"], out["curves"] = edgels, curves
    # Lines asked for: breaking cuts wherever the curve is not flat.
    out["broken"] = orlix.break_curves(edgels, curves, flatness=True, **params)
    out["lines"] = orlix.fit_lines(edgels, out["broken"], **params)
    out["ellipses"], out["supports"] = orlix.detect_ellipses(edgels, out["broken"], **params)
    # A fresh program draws from a generator at state 1.
    out["points"], out["point_lines"], out["vp_lines"] = orlix.detect_vanishing_points(
        out["lines"], img, seed=1, **params)
    return out


@pytest.mark.parametrize("photo,extra", [(p, {}) for p in PHOTOS] + [("building.jpg", {"useDoG": 1}),
                                                                    ("pic1.png", {"useDoG": 1})])
def test_stages_match_program_tables(orlix_exe, tmp_path, photo, extra):
    run_program(orlix_exe, DATA, tmp_path, infile=photo, **FLAGS, **extra)
    base = photo.rsplit(".", 1)[0]
    text = tmp_path / "text"

    def table(name):
        return (text / f"{base}-{name}.txt").read_text()

    img = orlix.load_image(DATA / photo)
    got = module_chain(img, **extra)
    assert len(got["edgels"]) > 0
    assert edgel_table(got["edgels"]) == table("edgels")
    assert curve_table(got["linked"], got["curves"]) == table("curves")
    assert curve_table(got["linked"], got["broken"]) == table("brokencurves")
    assert line_table(got["lines"]) == table("lines")
    assert ellipse_table(got["ellipses"]) == table("ellipses")
    assert vanishing_table(got["points"], got["point_lines"], got["vp_lines"], True) == table("vanishingpoints")

    # The overlays, drawn by the module, are the program's images.
    useDoG = extra.get("useDoG", 0)
    overlays = {
        "edgels": orlix.draw_edgels(img, got["edgels"], useDoG=useDoG),
        "curves": orlix.draw_curves(img, got["linked"], got["curves"], useDoG=useDoG),
        "brokencurves": orlix.draw_curves(img, got["linked"], got["broken"], useDoG=useDoG),
        "lines": orlix.draw_lines(img, got["lines"]),
        "ellipses": orlix.draw_ellipses(img, got["linked"], got["ellipses"], got["supports"], useDoG=useDoG),
        "vanishingpoints": orlix.draw_vanishing_points(img, got["points"], got["point_lines"], got["vp_lines"]),
    }
    for name, drawn in overlays.items():
        written = orlix.load_image(tmp_path / f"{base}-{name}.png")
        assert drawn.shape == written.shape and drawn.dtype == np.uint8, name
        assert np.array_equal(drawn, written), name


def test_overlay_settings_follow_parameters(orlix_exe, tmp_path):
    """magnification, pseudoColor and invertBackground reach the overlays as in the program."""
    params = dict(magnification=2.0, pseudoColor=2, invertBackground=1, antiAlias=0)
    run_program(orlix_exe, DATA, tmp_path, infile="pic1.png", outFlags=5, **params)
    img = orlix.load_image(DATA / "pic1.png")
    edgels = orlix.detect_edgels(img)
    linked, curves = orlix.link_curves(edgels, img.shape)
    lines = orlix.fit_lines(linked, curves)
    drawn = orlix.draw_edgels(img, edgels, **params)
    assert drawn.shape == (2 * img.shape[0], 2 * img.shape[1], 3)
    assert np.array_equal(drawn, orlix.load_image(tmp_path / "pic1-edgels.png"))
    assert np.array_equal(orlix.draw_lines(img, lines, **params), orlix.load_image(tmp_path / "pic1-lines.png"))
    assert line_table(lines) == (tmp_path / "text" / "pic1-lines.txt").read_text()


def test_grey_bytes_and_floats_give_the_same_edgels():
    """A float image is the grey image's values / 255, as the detectors see them."""
    grey = orlix.load_image(DATA / "box.png", mode="gray")
    as_float = orlix.load_image(DATA / "box.png", mode="float")
    assert as_float.dtype == np.float32 and as_float.shape == grey.shape
    for params in ({}, {"useDoG": 1}):
        a = orlix.detect_edgels(grey, **params)
        assert len(a) > 0 and np.array_equal(a, orlix.detect_edgels(as_float, **params))
