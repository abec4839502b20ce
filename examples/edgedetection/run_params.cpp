/*
 * Binds each parameter name the user types to one field of RunParams or TestParams in the run's
 * scanner, then replaces some defaults with those of the named form. The order of the calls fixes
 * the order of the parameters, so new ones go at the end.
 */
#include "examples/edgedetection/run_params.h"

namespace kx {

void RegisterParameters(RunParams& rp, TestParams& tp) {
  // The scanner belongs to this RunParams; a copied RunParamsIO starts empty, so registration must
  // happen on the run's own configuration.
  CParamsIO& io = rp.paramsIO;
  io.RegisterString(L"infile", &rp.infile);
  io.RegisterString(L"indir", &rp.indir);
  io.RegisterString(L"outdir", &rp.outdir);
  io.RegisterString(L"projPts", &rp.projPts);

  io.RegisterInt(L"useDoG", &rp.useDoG);
  io.RegisterInt(L"silhouette", &rp.silhouette);
  io.RegisterInt(L"outFlags", &rp.outFlags);
  io.RegisterInt(L"breakCurves", &rp.breakCurves);
  io.RegisterInt(L"pseudoColor", &rp.pseudoColor);
  io.RegisterInt(L"invertBackground", &rp.invertBackground);
  io.RegisterInt(L"antiAlias", &rp.antiAlias);
  io.RegisterInt(L"ignoreROIorModel", &rp.ignoreROIorModel);
  io.RegisterFloat(L"magnification", &rp.magnification);

  // These pointers go into rp.edge, the block the edgel detectors and the curve stages read as a
  // unit.
  EdgeParams& e = rp.edge;
  io.RegisterFloat(L"orientationEnergyThreshold", &e.orientationEnergyThreshold);
  io.RegisterFloat(L"gradientMagnitudeThreshold", &e.gradientMagnitudeThreshold);
  io.RegisterFloat(L"steerableFilterScale", &e.steerableFilterScale);
  io.RegisterInt(L"numLevelsForDoG", &e.numLevelsForDoG);
  io.RegisterInt(L"margin", &e.margin);
  // The pipeline breaks curves at curvatureThreshold, or at -flatnessThreshold when line segments
  // are asked for (outFlags bit value 4).
  io.RegisterFloat(L"curvatureThreshold", &e.curvatureThreshold);
  io.RegisterFloat(L"flatnessThreshold", &e.flatnessThreshold);
  io.RegisterInt(L"useColorChannels", &e.useColorChannels);
  io.RegisterInt(L"filterType", &e.filterType);
  io.RegisterInt(L"minEdgelCount", &e.minEdgelCount);
  // Also the minimum length passed to curve breaking; the named form lowers its default to 2
  // below.
  io.RegisterInt(L"minLineSegmentLength", &e.minLineSegmentLength);
  io.RegisterFloat(L"lineSegmentMergingDistThreshold", &e.lineSegmentMergingDistThreshold);
  io.RegisterFloat(L"lineSegmentMergingAngleThreshold", &e.lineSegmentMergingAngleThreshold);
  io.RegisterFloat(L"lineEqnFitThreshold", &e.lineEqnFitThreshold);
  io.RegisterFloat(L"edgeOrientationThreshold", &e.edgeOrientationThreshold);
  io.RegisterFloat(L"curveSmoothingSigma", &e.curveSmoothingSigma);
  io.RegisterFloat(L"lineSimplificationThreshold", &e.lineSimplificationThreshold);

  EllipseParams& el = rp.ellipse;
  io.RegisterFloat(L"min_extent", &el.min_extent);
  io.RegisterInt(L"min_points", &el.min_points);
  io.RegisterFloat(L"max_dist", &el.max_dist);
  io.RegisterFloat(L"max_angle", &el.max_angle);
  io.RegisterInt(L"n_ellipse_iter", &el.n_ellipse_iter);
  io.RegisterFloat(L"max_endpoint_dist", &el.max_endpoint_dist);
  io.RegisterInt(L"max_merge_candidates", &el.max_merge_candidates);
  io.RegisterFloat(L"min_merge_frac", &el.min_merge_frac);
  io.RegisterFloat(L"min_polarity", &el.min_polarity);
  io.RegisterFloat(L"min_major", &el.min_major);
  io.RegisterFloat(L"max_major", &el.max_major);
  io.RegisterFloat(L"min_minor", &el.min_minor);
  io.RegisterFloat(L"max_minor", &el.max_minor);
  io.RegisterFloat(L"max_aspect", &el.max_aspect);
  io.RegisterFloat(L"BTD_ratio", &el.BTD_ratio);
  io.RegisterFloat(L"BTD_var", &el.BTD_var);

  // focalLength, cx and cy also make up the bitangent camera, where cx and cy both 0 put the
  // principal point at the image centre.
  VanishingParams& v = rp.vp;
  io.RegisterInt(L"numVPoints", &v.numVPoints);
  io.RegisterFloat(L"ransacAndLeastSqAngleThreshold", &v.ransacAndLeastSqAngleThreshold);
  io.RegisterFloat(L"fitLinesToVPAngleThreshold", &v.fitLinesToVPAngleThreshold);
  io.RegisterFloat(L"fitLinesToPriorVPAngleThreshold", &v.fitLinesToPriorVPAngleThreshold);
  io.RegisterFloat(L"minLength", &v.minLength);
  io.RegisterInt(L"minRansacTries", &v.minRansacTries);
  io.RegisterInt(L"inlierThreshold", &v.inlierThreshold);
  // A non-zero value makes the vanishing-point table list the lines of each point as well.
  io.RegisterInt(L"dumpVPlines", &v.dumpVPlines);
  io.RegisterFloat(L"focalLength", &v.focalLength);
  io.RegisterFloat(L"cx", &v.cx);
  io.RegisterFloat(L"cy", &v.cy);
  io.RegisterFloat(L"minAngleBetweenVPs", &v.minAngleBetweenVPs);

  // The synthetic-test settings are stored in TestParams, apart from the per-image configuration.
  io.RegisterInt(L"testSize", &tp.testSize);
  io.RegisterInt(L"testBar", &tp.testBar);
  io.RegisterFloat(L"distThresh", &tp.distThresh);
  io.RegisterString(L"testStats", &tp.testStats);
  io.RegisterInt(L"dumpTests", &tp.dumpTests);
  io.RegisterFloat(L"angle_incr", &tp.angle_incr);
  io.RegisterFloat(L"curve_incr", &tp.curve_incr);
  io.RegisterFloat(L"noise_incr", &tp.noise_incr);
  io.RegisterInt(L"angle_n", &tp.angle_n);
  io.RegisterInt(L"curve_n", &tp.curve_n);
  io.RegisterInt(L"noise_n", &tp.noise_n);
  io.RegisterInt(L"listParams", &rp.listParams);
  io.RegisterString(L"shard", &rp.shard);
  io.RegisterFloat(L"maxMegapixels", &rp.maxMegapixels);
  io.RegisterInt(L"threads", &rp.threads);
  // Added last: the positions of the earlier parameters stay as they were.
  io.RegisterInt(L"report", &rp.report);
  io.RegisterInt(L"progress", &rp.progress);

  // The named form runs only the vanishing-point chain unless told otherwise, and keeps
  // shorter line segments than the positional form.
  rp.outFlags = 32;
  rp.breakCurves = 0;
  rp.useDoG = 0;
  rp.silhouette = 0;
  rp.edge.minLineSegmentLength = 2;
}

}  // namespace kx
