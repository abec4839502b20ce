/*
 * Drives the parameter scanner through the program's own registrations and through small scanners
 * built in the test, covering command-line words, parameter files, switches and the count checks
 * of validation. Each test installs a message sink before parsing, so a case can compare both the
 * fields the words reached and the exact messages, each of which ends in a newline. The
 * table-driven cases register fresh RunParams and TestParams for every case, so no value or
 * message carries from one case into the next. Validate is called only after ParseArgs, since it
 * judges the found flags and counts that parsing leaves.
 */
#include "examples/edgedetection/params_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "examples/edgedetection/run_params.h"
#include "tests/support/files.h"

namespace kx {
namespace {

using test::ScratchDir;
using test::WriteFile;

// The program's real registrations, with every message caught.
class ParamsIOTest : public ::testing::Test {
 protected:
  // Registration has to come before any parse, because parsing writes through the registered field
  // pointers into rp_ and tp_; the sink captures this, so every later Parse appends to messages_.
  ParamsIOTest() {
    RegisterParameters(rp_, tp_);
    rp_.paramsIO.SetMessageSink([this](const std::wstring& m) { messages_.push_back(m); });
  }
  // Repeated calls in one test write into the same fields and append to the same message list.
  void Parse(const std::vector<std::wstring>& words) { rp_.paramsIO.ParseArgs(words); }

  // Declared first, so it is built before the parameter members and torn down after them; the file
  // tests write and read parameter files by bare relative names such as a.txt.
  ScratchDir dir_{ScratchDir::kEnter};
  RunParams rp_;
  TestParams tp_;
  // Only ValidationOfTheProgramsRegistrationsPasses reads this list; the table tests collect
  // messages into their own local lists.
  std::vector<std::wstring> messages_;
};

// One command-line case: a label for the failure trace, the words as given to ParseArgs, a check
// run on the parsed fields, and the messages expected in exactly that order.
struct Case {
  const char* what;
  std::vector<std::wstring> words;
  std::function<void(const RunParams&)> check;
  std::vector<std::wstring> messages;
};

TEST_F(ParamsIOTest, CommandLineWords) {
  const std::vector<Case> cases = {
      {"last of repeated name wins",
       {L"-outFlags", L"5", L"-outFlags", L"7"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outFlags, 7); },
       {}},
      {"dash and digit is a negative value",
       {L"-margin", L"-3"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, -3); },
       {}},
      {"negative value after other values",
       {L"-margin", L"2", L"-9"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, -9); },
       {}},
      {"unknown name drops its values",
       {L"-foo", L"3", L"-margin", L"2"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 2); },
       {L"CParamsIO: unknown parameter <-foo>\n"}},
      {"unknown name then negative number",
       {L"-margin", L"1", L"-foo", L"-3"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 1); },
       {L"CParamsIO: unknown parameter <-foo>\n"}},
      {"lone dash is an unknown name",
       {L"-", L"-margin", L"5"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 5); },
       {L"CParamsIO: unknown parameter <->\n"}},
      {"value before any name is dropped",
       {L"5", L"-margin", L"3"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 3); },
       {}},
      {"names are case-sensitive",
       {L"-Margin", L"3"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 4); },
       {L"CParamsIO: unknown parameter <-Margin>\n"}},
      {"word that does not scan leaves the target",
       {L"-margin", L"x", L"-cx", L"abc"},
       [](const RunParams& rp) {
         // 4 is the value margin holds after registration, as the case-sensitive case also shows,
         // and cx stays 0: a word that does not scan writes nothing.
         EXPECT_EQ(rp.edge.margin, 4);
         EXPECT_EQ(rp.vp.cx, 0.0f);
       },
       {}},
      {"leading number of a word",
       {L"-margin", L"12px", L"-cx", L"2.5e1x"},
       [](const RunParams& rp) {
         // "12px" yields 12 and "2.5e1x" yields 25, because the scan takes the leading number and
         // ignores the rest of the word.
         EXPECT_EQ(rp.edge.margin, 12);
         EXPECT_EQ(rp.vp.cx, 25.0f);
       },
       {}},
      {"float and string values",
       {L"-curvatureThreshold", L"0.25", L"-outdir", L"a", L"b"},
       [](const RunParams& rp) {
         // A string parameter given two values keeps the last one, just as a repeated name does.
         EXPECT_EQ(rp.edge.curvatureThreshold, 0.25f);
         EXPECT_EQ(rp.outdir, L"b");
       },
       {}},
  };
  // Each case builds its own objects instead of using the fixture's, so every case starts from the
  // registered defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunParams rp;
    TestParams tp;
    RegisterParameters(rp, tp);
    std::vector<std::wstring> messages;
    rp.paramsIO.SetMessageSink([&](const std::wstring& m) { messages.push_back(m); });
    rp.paramsIO.ParseArgs(c.words);
    c.check(rp);
    // Messages are compared whole, trailing newline included; an empty list means the words raised
    // nothing.
    EXPECT_EQ(messages, c.messages);
  }
}

TEST_F(ParamsIOTest, FoundIsSetEvenWhenTheWordDoesNotScan) {
  Parse({L"-margin", L"x"});
  // The entry is marked found from its name alone, even though its value "x" fails to scan and
  // margin keeps 4; FindEntry is dereferenced unchecked because both names are registered.
  EXPECT_TRUE(rp_.paramsIO.FindEntry(L"margin")->found);
  EXPECT_FALSE(rp_.paramsIO.FindEntry(L"cx")->found);
  EXPECT_EQ(rp_.edge.margin, 4);
}

TEST_F(ParamsIOTest, ParameterFiles) {
  struct FileCase {
    const char* what;
    std::string contents;
    std::vector<std::wstring> words;  // "@" stands for the file's name
    std::function<void(const RunParams&)> check;
    std::vector<std::wstring> messages;
  };
  const std::vector<FileCase> cases = {
      {"value with comment",
       "margin 6 # six\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 6); },
       {}},
      {"command line after file wins",
       "margin 6 # six\n",
       {L"-params", L"@", L"-margin", L"2"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 2); },
       {}},
      {"command line before file wins",
       "margin 6\n",
       {L"-margin", L"2", L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 2); },
       {}},
      {"quoted name with blank",
       "outdir \"my dir\"\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"my dir"); },
       {}},
      {"quote separates words",
       "outdir\"a b\"c\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"c"); },
       {}},
      {"empty quotes make no word",
       "outdir \"\" x\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"x"); },
       {}},
      {"comment inside quotes",
       "outdir \"a#b\"\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"a"); },
       {L"CParamsIO: Error - unclosed quoted string in file\n"}},
      {"unclosed quote uses the line as cut",
       "outdir \"unclosed name\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"unclosed name"); },
       {L"CParamsIO: Error - unclosed quoted string in file\n"}},
      {"unknown words before the name",
       "foo -bar margin 6\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 6); },
       {L"CParamsIO: unknown parameter <foo> in file\n", L"CParamsIO: unknown parameter <-bar> in file\n"}},
      {"leading dash on a name",
       "-margin 7\ttabbed 8\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 8); },
       {}},
      {"backslash first on a line is a name",
       "margin\n\\\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 4); },
       {L"CParamsIO: unknown parameter <\\> in file\n"}},
      {"continuation",
       "orientationEnergyThreshold \\\n500\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.orientationEnergyThreshold, 500.0f); },
       {}},
      {"blank lines keep a continuation",
       "margin \\\n   \n\n# note\n9\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 9); },
       {}},
      {"backslash ends the line",
       "margin 5 \\ 9\n8 margin\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 8); },
       {}},
      {"parameter ends with its line",
       "margin 5\n8\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 5); },
       {L"CParamsIO: unknown parameter <8> in file\n"}},
      {"params inside a file is ignored",
       "params does-not-exist.txt\nmargin 3\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 3); },
       {}},
      {"CRLF line ends",
       "margin 7\r\noutdir out\r\n",
       {L"-params", L"@"},
       [](const RunParams& rp) {
         // The carriage return is not kept: outdir is "out", not "out" followed by CR.
         EXPECT_EQ(rp.edge.margin, 7);
         EXPECT_EQ(rp.outdir, L"out");
       },
       {}},
      {"UTF-8 text",
       "outdir Gr\xC3\xB6\xC3\x9F"
       "e\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.outdir, L"Gr\u00F6\u00DFe"); },
       {}},
      {"file without final line end",
       "margin 11",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 11); },
       {}},
      {"byte-order mark before the first name",
       "\xEF\xBB\xBFmargin 12\noutdir o\n",
       {L"-params", L"@"},
       [](const RunParams& rp) {
         // A byte-order mark at the very start is skipped, so the first name reads as margin; the
         // next case shows that the start of the file is the only place where this happens.
         EXPECT_EQ(rp.edge.margin, 12);
         EXPECT_EQ(rp.outdir, L"o");
       },
       {}},
      {"a byte-order mark later in the file is part of the word",
       "margin 12\n\xEF\xBB\xBFmargin 13\n",
       {L"-params", L"@"},
       [](const RunParams& rp) { EXPECT_EQ(rp.edge.margin, 12); },
       {L"CParamsIO: unknown parameter <\uFEFFmargin> in file\n", L"CParamsIO: unknown parameter <13> in file\n"}},
  };
  // Every case rewrites p.txt in the scratch directory, so each case reads only its own contents.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("p.txt", c.contents);
    RunParams rp;
    TestParams tp;
    RegisterParameters(rp, tp);
    std::vector<std::wstring> messages;
    rp.paramsIO.SetMessageSink([&](const std::wstring& m) { messages.push_back(m); });
    // The words are copied because c is const; each "@" is replaced by p.txt.
    std::vector<std::wstring> words = c.words;
    for (std::wstring& w : words) {
      if (w == L"@") w = L"p.txt";
    }
    rp.paramsIO.ParseArgs(words);
    c.check(rp);
    EXPECT_EQ(messages, c.messages);
  }
}

// b.txt is read after a.txt, so its margin 2 replaces 1, while the outdir from a.txt survives
// because b.txt does not name it.
TEST_F(ParamsIOTest, SeveralParameterFilesAreReadInOrder) {
  WriteFile("a.txt", "margin 1\noutdir fromA\n");
  WriteFile("b.txt", "margin 2\n");
  Parse({L"-params", L"a.txt", L"b.txt"});
  EXPECT_EQ(rp_.edge.margin, 2);
  EXPECT_EQ(rp_.outdir, L"fromA");
}

TEST_F(ParamsIOTest, MissingParameterFileThrows) {
  WriteFile("a.txt", "margin 1\n");
  try {
    // The exception leaves ParseArgs itself; FAIL returns from the test body, so the checks after
    // the try block run only when something was thrown.
    Parse({L"-params", L"a.txt", L"missing.txt", L"-outFlags", L"1"});
    FAIL() << "no exception";
  } catch (const CParamsIOException& e) {
    EXPECT_EQ(e.Message(), L"CParamsIO: could not open file <missing.txt>");
  }
  // The first file was read; scanning stopped before the second pass.
  EXPECT_EQ(rp_.edge.margin, 1);
  // 32 is the value registration gives outFlags, so the -outFlags 1 that follows the missing file
  // was never applied.
  EXPECT_EQ(rp_.outFlags, 32);
}

// Only regular files of at most 16 MiB are read: a directory, a device that never ends, a FIFO
// nobody writes to and an oversized file all give the error of a file that cannot be opened,
// at once.
TEST_F(ParamsIOTest, NonRegularOrOversizedParameterFilesAreRefused) {
  // The directory, the FIFO and both large files are made in the scratch directory; /dev/zero
  // serves as the device that never ends.
  std::filesystem::create_directory("dir.params");
  // Under POSIX, opening a FIFO for reading blocks until a writer appears, so this case would hang
  // instead of failing if the file were opened before being refused.
  ASSERT_EQ(mkfifo("fifo.params", 0600), 0);
  // One byte over kMaxParamFileBytes, with a valid first line followed by blanks, so the refusal
  // comes from the size and not from the contents.
  std::string big(static_cast<size_t>(kMaxParamFileBytes) + 1, ' ');
  big.replace(0, 9, "margin 7\n");
  WriteFile("big.params", big);
  // Dropping the last byte leaves exactly kMaxParamFileBytes, which must be accepted: the limit is
  // inclusive.
  big.pop_back();
  WriteFile("limit.params", big);
  for (const wchar_t* name : {L"dir.params", L"/dev/zero", L"fifo.params", L"big.params"}) {
    try {
      Parse({L"-params", name});
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining names.
      ADD_FAILURE() << "no exception for " << ToUtf8(name);
    } catch (const CParamsIOException& e) {
      EXPECT_EQ(e.Message(), std::wstring(L"CParamsIO: could not open file <") + name + L">");
    }
  }
  // The file of exactly the limit size is read, and its first line sets margin to 7.
  Parse({L"-params", L"limit.params"});
  EXPECT_EQ(rp_.edge.margin, 7);
}

TEST_F(ParamsIOTest, UnknownNamesAreReportedInTheSecondPassOnly) {
  CParamsIO io;
  std::vector<std::wstring> messages;
  io.SetMessageSink([&](const std::wstring& m) { messages.push_back(m); });
  int32_t v = 0;
  io.RegisterInt(L"v", &v);
  io.ParseArgs({L"-x", L"-v", L"3", L"-y"});
  // v is 3, so the unknown -x did not stop the scan; each unknown name is reported once, in
  // command-line order, even though the words are scanned in two passes.
  EXPECT_EQ(v, 3);
  EXPECT_EQ(messages, (std::vector<std::wstring>{L"CParamsIO: unknown parameter <-x>\n",
                                                 L"CParamsIO: unknown parameter <-y>\n"}));
}

// Without a sink, messages are written to the stream given to SetOutput, encoded as UTF-8, so the
// accented letter appears as the bytes C3 A9.
TEST_F(ParamsIOTest, MessagesGoToTheOutputStreamWithoutASink) {
  CParamsIO io;
  test::CapturedStream out;
  io.SetOutput(out.File());
  io.ParseArgs({L"-\u00E9t\u00E9"});
  EXPECT_EQ(out.Text(), "CParamsIO: unknown parameter <-\xC3\xA9t\xC3\xA9>\n");
}

// A switch given no value becomes 1; a following word sets it to 0 only when that word scans as 0,
// while 7 and an unscannable x both give 1.
TEST_F(ParamsIOTest, Switches) {
  const struct {
    std::vector<std::wstring> words;
    uint8_t expected;
  } cases[] = {
      {{}, 0}, {{L"-v"}, 1}, {{L"-v", L"0"}, 0}, {{L"-v", L"7"}, 1}, {{L"-v", L"x"}, 1},
  };
  for (const auto& c : cases) {
    // Each case is labelled by its word count.
    SCOPED_TRACE(::testing::PrintToString(c.words.size()));
    CParamsIO io;
    uint8_t v = 0;
    io.RegisterSwitch(L"v", &v);
    io.ParseArgs(c.words);
    EXPECT_EQ(v, c.expected);
  }
}

TEST_F(ParamsIOTest, ValidationOfTheProgramsRegistrationsPasses) {
  Parse({L"-outdir", L"a", L"b", L"c"});
  // The program's registrations carry no required flag and no count limit, so three outdir values
  // pass: Validate returns 0 and sends no message.
  EXPECT_EQ(rp_.paramsIO.Validate(), 0);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ParamsIOTest, ValidationReportsEveryFailedCheckThenThrows) {
  CParamsIO io;
  std::vector<std::wstring> messages;
  io.SetMessageSink([&](const std::wstring& m) { messages.push_back(m); });
  int32_t required = 0;
  std::wstring many, few, fine;
  io.RegisterInt(L"req", &required);
  io.RegisterString(L"many", &many);
  io.RegisterString(L"few", &few);
  io.RegisterString(L"fine", &fine);
  // FindEntry gives the mutable entry, so the limits are set after registration and before
  // parsing; a count limit of -1 means no limit.
  io.FindEntry(L"req")->required = true;
  io.FindEntry(L"many")->maxCount = 1;
  io.FindEntry(L"few")->minCount = 3;
  io.FindEntry(L"fine")->minCount = 1;
  io.FindEntry(L"fine")->maxCount = 2;
  // many gets two values against a limit of 1, few gets one against a minimum of 3, fine gets two
  // within its range of 1 to 2, and req never appears.
  io.ParseArgs({L"-many", L"a", L"b", L"-few", L"c", L"-fine", L"d", L"e"});
  // count counts values, not occurrences of the name, and the field keeps the last value.
  EXPECT_EQ(io.FindEntry(L"many")->count, 2);
  EXPECT_EQ(many, L"b");
  try {
    // Validate sends one message for each failed check, in registration order, and only then
    // throws a single generic exception; fine raises nothing.
    io.Validate();
    FAIL() << "no exception";
  } catch (const CParamsIOException& e) {
    EXPECT_EQ(e.Message(), L"CParamsIO: error thrown");
  }
  EXPECT_EQ(messages, (std::vector<std::wstring>{L"CParamsIO: required parameter <req> not found\n",
                                                 L"CParamsIO: too many parameters supplied for <many>\n",
                                                 L"CParamsIO: too few parameters supplied for <few>\n"}));
}

}  // namespace
}  // namespace kx
