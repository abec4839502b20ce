"""The sample photos, a run of the program, and the tables the program writes re-made from the
module's arrays with the program's formats (so that equal text means equal values to the
printed precision)."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(os.environ.get("ORLIX_DATA", ROOT / "examples" / "data"))
PHOTOS = ["board.jpg", "box.png", "building.jpg", "pic1.png"]


def run_program(exe, indir, outdir, infile=None, **params):
    """The program's named form; returns the completed process (the exit status is checked)."""
    args = [exe, "-indir", str(indir), "-outdir", str(outdir)]
    if infile:
        args += ["-infile", infile]
    for name, value in params.items():
        args += [f"-{name}", str(value)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def f2(v):
    return "%.2f" % v


def f4(v):
    return "%.4f" % v


def edgel_table(edgels):
    rows = ["x\ty\tn_x\tn_y\tlength\tstrength\ttheta\n"]
    for e in edgels:
        rows.append("\t".join([f2(e["x"]), f2(e["y"]), f4(e["n_x"]), f4(e["n_y"]), f2(e["length"]),
                               f2(e["strength"]), f2(e["theta"])]) + "\n")
    return "".join(rows)


def curve_table(edgels, curves):
    rows = ["x\ty\tn_x\tn_y\tlength\tstrength\ttheta\tphi\tcurvature\n"]
    for curve in curves:
        for e in edgels[curve]:
            rows.append("\t".join([f2(e["x"]), f2(e["y"]), f4(e["n_x"]), f4(e["n_y"]), f2(e["length"]),
                                   f2(e["strength"]), f2(e["theta"]), f2(e["phi"]), f4(e["curvature"])]) + "\n")
        rows.append("\n")
    return "".join(rows)


def line_table(lines):
    rows = ["x\ty\tlength\n"]
    for s in lines:
        rows.append(f"{f2(s['x1'])}\t{f2(s['y1'])}\t{f2(s['length'])}\n")
        rows.append(f"{f2(s['x2'])}\t{f2(s['y2'])}\t{f2(s['length'])}\n")
        rows.append("\n")
    return "".join(rows)


def ellipse_table(ellipses):
    rows = ["cx\tcy\tax\tay\ttheta\tmin_t\tmax_t\tdiff_t\tstrength\tdensity\tscore\tn_points\tpolarity\n"]
    for e in ellipses[ellipses["n_points"] > 0]:
        values = [f2(e[k]) for k in ("cx", "cy", "ax", "ay", "theta", "min_t", "max_t", "diff_t", "strength",
                                     "density", "score")]
        rows.append("\t".join(values + ["%d" % e["n_points"], f4(e["polarity"])]) + "\n")
    return "".join(rows)


def vanishing_table(points, point_lines, lines, list_lines):
    rows = ["vx\tvy\tvz\tscore\tnumLines\n"]
    kept = [i for i in range(len(points)) if points[i]["score"] > 0]
    for i in kept:
        p = points[i]
        rows.append("%.8f\t%.8f\t%.8f\t%.2f\t%d\n" % (p["vx"], p["vy"], p["vz"], p["score"], p["numLines"]))
    if list_lines:
        rows.append("\nnLines\tx1\ty1\tx2\ty2\tlength\n")
        for i in kept:
            rows.append("%d\n" % len(point_lines[i]))
            for s in lines[point_lines[i]]:
                rows.append("\t" + "\t".join(f2(s[k]) for k in ("x1", "y1", "x2", "y2", "length")) + "\n")
    return "".join(rows)
