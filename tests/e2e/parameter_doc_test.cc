// docs/parameters.md lists exactly the parameters the program registers, in the same order,
// with their types and defaults as `orlix --params` prints them: a parameter added, renamed,
// moved or given another default without its line in the page fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "examples/edgedetection/driver.h"
#include "tests/support/files.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  size_t at = row.find('|');
  while (at != std::string::npos) {
    const size_t next = row.find('|', at + 1);
    if (next == std::string::npos) break;
    std::string cell = row.substr(at + 1, next - at - 1);
    const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
    cell = first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
    cells.push_back(cell);
    at = next;
  }
  return cells;
}

// "name\ttype\tdefault" for every row of the page's parameter tables (those whose header starts
// "| name | type | default |"), in page order.
std::vector<std::string> DocumentedParameters(const std::string& page) {
  std::vector<std::string> rows;
  std::istringstream in(page);
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| name | type | default |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() < 3) {
      ADD_FAILURE() << "short row: " << line;
      continue;
    }
    rows.push_back(cells[0] + "\t" + cells[1] + "\t" + cells[2]);
  }
  return rows;
}

TEST(ParameterDoc, ListsEveryRegisteredParameterWithItsTypeAndDefault) {
  const std::string page = test::ReadFile(fs::path(KX_SOURCE_DIR) / "docs" / "parameters.md");
  ASSERT_FALSE(page.empty()) << "docs/parameters.md is missing";
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ASSERT_NE(out, nullptr);
  PrintParameterList(out);
  std::fclose(out);
  std::vector<std::string> registered;
  std::istringstream list(std::string(data, size));
  std::free(data);
  for (std::string line; std::getline(list, line);) registered.push_back(line);
  ASSERT_GT(registered.size(), 60u);
  EXPECT_EQ(DocumentedParameters(page), registered);
}

TEST(ParameterDoc, TheParserReadsOnlyParameterTables) {
  const std::string page =
      "| position | meaning |\n|---|---|\n| `1` | input |\n\n"
      "| name | type | default | unit |\n|---|---|---|---|\n| `margin` | int | `4` | pixels |\n"
      "| `indir` | string | `\".\"` | folder |\ntext\n| `x` | y |\n";
  EXPECT_EQ(DocumentedParameters(page), (std::vector<std::string>{"margin\tint\t4", "indir\tstring\t\".\""}));
}

}  // namespace
}  // namespace kx
