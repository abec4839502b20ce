/*
 * Pins down RunParams and TestParams: the values they are constructed with, the values
 * RegisterParameters puts in place, and every name RegisterParameters registers, in order, with
 * its scan format and the field it writes. The last test gives each name a distinct number through
 * ParseArgs and reads the field back through a pointer-to-member variant. A name wired to the
 * wrong field, given the wrong format or registered out of order therefore fails at its own index.
 */
#include "examples/edgedetection/run_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace kx {
namespace {

// Some of these values change after registration, as the next test shows: outFlags goes from -1 to
// 32, breakCurves from 1 to 0 and minLineSegmentLength from 10 to 2.
TEST(RunParamsTest, DefaultsBeforeRegistration) {
  const RunParams rp;
  EXPECT_EQ(rp.indir, L".");
  EXPECT_EQ(rp.outdir, L".");
  EXPECT_TRUE(rp.infile.empty() && rp.projPts.empty() && rp.modelName.empty());
  EXPECT_EQ(rp.useDoG, 0);
  EXPECT_EQ(rp.silhouette, 0);
  EXPECT_EQ(rp.outFlags, -1);
  EXPECT_EQ(rp.breakCurves, 1);
  EXPECT_EQ(rp.pseudoColor, 1);
  EXPECT_EQ(rp.magnification, 1.0f);
  EXPECT_EQ(rp.invertBackground, 0);
  EXPECT_EQ(rp.antiAlias, 1);
  EXPECT_FALSE(rp.anglesFile);
  EXPECT_EQ(rp.roi, (ImgRect{0, 0, 0, 0}));
  for (const float v : rp.modelPoints) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(rp.modelSelector, 0);
  EXPECT_EQ(rp.ignoreROIorModel, 0);
  EXPECT_EQ(rp.edge.minLineSegmentLength, 10);
  EXPECT_EQ(rp.ellipse.centreLineAngleLimit, 45.0f);

  // The cosine of 5 degrees as the single-precision value the line merging compares with.
  uint32_t bits;
  // memcpy reads the float's bit pattern without breaking aliasing rules; the constant pins the
  // exact single-precision value instead of one computed here, which could round differently.
  std::memcpy(&bits, &rp.edge.lineSegmentMergingAngleThreshold, sizeof bits);
  EXPECT_EQ(bits, 0x3F7F064Fu);

  const TestParams tp;
  EXPECT_EQ(tp.testSize, 256);
  EXPECT_EQ(tp.testBar, 0);
  EXPECT_EQ(tp.distThresh, 2.0f);
  EXPECT_TRUE(tp.testStats.empty());
  EXPECT_EQ(tp.dumpTests, 1);
  EXPECT_EQ(tp.angle_incr, 5.0f);
  EXPECT_EQ(tp.curve_incr, 0.01f);
  EXPECT_EQ(tp.noise_incr, 1.0f);
  EXPECT_EQ(tp.angle_n, 10);
  EXPECT_EQ(tp.curve_n, 5);
  EXPECT_EQ(tp.noise_n, 4);
}

// Registration overwrites the constructed values; useDoG and silhouette are 0 both before and
// after it.
TEST(RunParamsTest, RegistrationSetsTheNamedFormDefaults) {
  RunParams rp;
  TestParams tp;
  RegisterParameters(rp, tp);
  EXPECT_EQ(rp.outFlags, 32);
  EXPECT_EQ(rp.breakCurves, 0);
  EXPECT_EQ(rp.useDoG, 0);
  EXPECT_EQ(rp.silhouette, 0);
  EXPECT_EQ(rp.edge.minLineSegmentLength, 2);
}

// Every registered name in registration order, its kind, and the field it must reach: each
// name is given a distinct value through the scanner and read back from the field.
using Field =
    std::variant<int32_t RunParams::*, float RunParams::*, std::wstring RunParams::*, int32_t EdgeParams::*,
                 float EdgeParams::*, int32_t EllipseParams::*, float EllipseParams::*, int32_t VanishingParams::*,
                 float VanishingParams::*, int32_t TestParams::*, float TestParams::*, std::wstring TestParams::*>;
// One row: the name without its dash, the scan format ("%d", "%f", or empty for a string), and the
// member the value must reach.
struct Registration {
  const wchar_t* name;
  const wchar_t* format;
  Field field;
};

// Built once, on the first call; its order has to match registration, since the test compares
// entry i with row i.
const std::vector<Registration>& Registrations() {
  using RP = RunParams;
  using EP = EdgeParams;
  using LP = EllipseParams;
  using VP = VanishingParams;
  using TP = TestParams;
  static const std::vector<Registration> table = {
      {L"infile", L"", &RP::infile},
      {L"indir", L"", &RP::indir},
      {L"outdir", L"", &RP::outdir},
      {L"projPts", L"", &RP::projPts},
      {L"useDoG", L"%d", &RP::useDoG},
      {L"silhouette", L"%d", &RP::silhouette},
      {L"outFlags", L"%d", &RP::outFlags},
      {L"breakCurves", L"%d", &RP::breakCurves},
      {L"pseudoColor", L"%d", &RP::pseudoColor},
      {L"invertBackground", L"%d", &RP::invertBackground},
      {L"antiAlias", L"%d", &RP::antiAlias},
      {L"ignoreROIorModel", L"%d", &RP::ignoreROIorModel},
      {L"magnification", L"%f", &RP::magnification},
      {L"orientationEnergyThreshold", L"%f", &EP::orientationEnergyThreshold},
      {L"gradientMagnitudeThreshold", L"%f", &EP::gradientMagnitudeThreshold},
      {L"steerableFilterScale", L"%f", &EP::steerableFilterScale},
      {L"numLevelsForDoG", L"%d", &EP::numLevelsForDoG},
      {L"margin", L"%d", &EP::margin},
      {L"curvatureThreshold", L"%f", &EP::curvatureThreshold},
      {L"flatnessThreshold", L"%f", &EP::flatnessThreshold},
      {L"useColorChannels", L"%d", &EP::useColorChannels},
      {L"filterType", L"%d", &EP::filterType},
      {L"minEdgelCount", L"%d", &EP::minEdgelCount},
      {L"minLineSegmentLength", L"%d", &EP::minLineSegmentLength},
      {L"lineSegmentMergingDistThreshold", L"%f", &EP::lineSegmentMergingDistThreshold},
      {L"lineSegmentMergingAngleThreshold", L"%f", &EP::lineSegmentMergingAngleThreshold},
      {L"lineEqnFitThreshold", L"%f", &EP::lineEqnFitThreshold},
      {L"edgeOrientationThreshold", L"%f", &EP::edgeOrientationThreshold},
      {L"curveSmoothingSigma", L"%f", &EP::curveSmoothingSigma},
      {L"lineSimplificationThreshold", L"%f", &EP::lineSimplificationThreshold},
      {L"min_extent", L"%f", &LP::min_extent},
      {L"min_points", L"%d", &LP::min_points},
      {L"max_dist", L"%f", &LP::max_dist},
      {L"max_angle", L"%f", &LP::max_angle},
      {L"n_ellipse_iter", L"%d", &LP::n_ellipse_iter},
      {L"max_endpoint_dist", L"%f", &LP::max_endpoint_dist},
      {L"max_merge_candidates", L"%d", &LP::max_merge_candidates},
      {L"min_merge_frac", L"%f", &LP::min_merge_frac},
      {L"min_polarity", L"%f", &LP::min_polarity},
      {L"min_major", L"%f", &LP::min_major},
      {L"max_major", L"%f", &LP::max_major},
      {L"min_minor", L"%f", &LP::min_minor},
      {L"max_minor", L"%f", &LP::max_minor},
      {L"max_aspect", L"%f", &LP::max_aspect},
      {L"BTD_ratio", L"%f", &LP::BTD_ratio},
      {L"BTD_var", L"%f", &LP::BTD_var},
      {L"numVPoints", L"%d", &VP::numVPoints},
      {L"ransacAndLeastSqAngleThreshold", L"%f", &VP::ransacAndLeastSqAngleThreshold},
      {L"fitLinesToVPAngleThreshold", L"%f", &VP::fitLinesToVPAngleThreshold},
      {L"fitLinesToPriorVPAngleThreshold", L"%f", &VP::fitLinesToPriorVPAngleThreshold},
      {L"minLength", L"%f", &VP::minLength},
      {L"minRansacTries", L"%d", &VP::minRansacTries},
      {L"inlierThreshold", L"%d", &VP::inlierThreshold},
      {L"dumpVPlines", L"%d", &VP::dumpVPlines},
      {L"focalLength", L"%f", &VP::focalLength},
      {L"cx", L"%f", &VP::cx},
      {L"cy", L"%f", &VP::cy},
      {L"minAngleBetweenVPs", L"%f", &VP::minAngleBetweenVPs},
      {L"testSize", L"%d", &TP::testSize},
      {L"testBar", L"%d", &TP::testBar},
      {L"distThresh", L"%f", &TP::distThresh},
      {L"testStats", L"", &TP::testStats},
      {L"dumpTests", L"%d", &TP::dumpTests},
      {L"angle_incr", L"%f", &TP::angle_incr},
      {L"curve_incr", L"%f", &TP::curve_incr},
      {L"noise_incr", L"%f", &TP::noise_incr},
      {L"angle_n", L"%d", &TP::angle_n},
      {L"curve_n", L"%d", &TP::curve_n},
      {L"noise_n", L"%d", &TP::noise_n},
      {L"listParams", L"%d", &RunParams::listParams},
      {L"shard", L"", &RunParams::shard},
      {L"maxMegapixels", L"%f", &RP::maxMegapixels},
      {L"threads", L"%d", &RunParams::threads},
      {L"report", L"%d", &RunParams::report},
      {L"progress", L"%d", &RunParams::progress},
  };
  return table;
}

// The field's value as text, for one comparison across all field types.
std::wstring ReadField(const RunParams& rp, const TestParams& tp, const Field& field) {
  // There is one overload for each alternative of Field, as std::visit requires; members of the
  // edge, ellipse and vanishing-point sets are reached through rp's edge, ellipse and vp members.
  struct Reader {
    const RunParams& rp;
    const TestParams& tp;
    std::wstring operator()(std::wstring RunParams::*f) const { return rp.*f; }
    std::wstring operator()(std::wstring TestParams::*f) const { return tp.*f; }
    // std::to_wstring writes an int as plain decimal and a float with six decimals, so a float
    // holding 112 reads back as "112.000000".
    std::wstring operator()(int32_t RunParams::*f) const { return std::to_wstring(rp.*f); }
    std::wstring operator()(float RunParams::*f) const { return std::to_wstring(rp.*f); }
    std::wstring operator()(int32_t EdgeParams::*f) const { return std::to_wstring(rp.edge.*f); }
    std::wstring operator()(float EdgeParams::*f) const { return std::to_wstring(rp.edge.*f); }
    std::wstring operator()(int32_t EllipseParams::*f) const { return std::to_wstring(rp.ellipse.*f); }
    std::wstring operator()(float EllipseParams::*f) const { return std::to_wstring(rp.ellipse.*f); }
    std::wstring operator()(int32_t VanishingParams::*f) const { return std::to_wstring(rp.vp.*f); }
    std::wstring operator()(float VanishingParams::*f) const { return std::to_wstring(rp.vp.*f); }
    std::wstring operator()(int32_t TestParams::*f) const { return std::to_wstring(tp.*f); }
    std::wstring operator()(float TestParams::*f) const { return std::to_wstring(tp.*f); }
  };
  return std::visit(Reader{rp, tp}, field);
}

TEST(RunParamsTest, RegistrationOrderFormatsAndTargets) {
  RunParams rp;
  TestParams tp;
  RegisterParameters(rp, tp);
  const auto& table = Registrations();
  const auto& entries = rp.paramsIO.Entries();
  // ASSERT is used so that the index loops below never run past the end of entries.
  ASSERT_EQ(entries.size(), table.size());
  std::vector<std::wstring> words;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::to_string(i));
    EXPECT_EQ(entries[i].name, table[i].name);
    EXPECT_EQ(entries[i].format, table[i].format);
    // No program entry is required, a switch or a parameter file, and -1 for both counts means no
    // limit.
    EXPECT_FALSE(entries[i].required || entries[i].isSwitch || entries[i].isParamsFile);
    EXPECT_EQ(entries[i].maxCount, -1);
    EXPECT_EQ(entries[i].minCount, -1);
    words.push_back(std::wstring(L"-") + table[i].name);
    // Row i gets 100 + i, so no two fields share a value: margin, row 17, gets "117", and a string
    // field keeps the word itself.
    words.push_back(std::to_wstring(100 + i));
  }
  // All the names go through one ParseArgs call, so a later name overwriting an earlier field
  // would show up at the earlier index.
  rp.paramsIO.ParseArgs(words);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::to_string(i));
    // A float row expects the float's text, so magnification, row 12, expects "112.000000"; int
    // and string rows expect the bare decimal.
    const std::wstring expected = std::wstring(table[i].format) == L"%f" ? std::to_wstring(static_cast<float>(100 + i))
                                                                         : std::to_wstring(100 + i);
    EXPECT_EQ(ReadField(rp, tp, table[i].field), expected);
  }
  // The scanner adds its own entry for parameter files last.
  ASSERT_EQ(rp.paramsIO.Entries().size(), table.size() + 1);
  EXPECT_EQ(rp.paramsIO.Entries().back().name, L"params");
  EXPECT_TRUE(rp.paramsIO.Entries().back().isParamsFile);
}

}  // namespace
}  // namespace kx
