// Runs the built orlix program for end-to-end tests and reads its console output.
//
// The program is looked up beside the test binary's build tree
// (<build>/examples/edgedetection/orlix), so build it together with the tests.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace kx::test {

inline std::filesystem::path OrlixPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples" / "edgedetection" /
         "orlix";
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs orlix in the working directory with the given arguments. A `fileSizeLimit` (bytes)
// makes every write past it fail with EFBIG, as a full disk would fail it (the console logs
// must stay below it).
inline RunResult RunOrlixProgram(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
  RunResult result;
  const std::string program = OrlixPath().string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (fileSizeLimit != RLIM_INFINITY) {
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = ReadFile("stdout.log");
  result.err = ReadFile("stderr.log");
  std::filesystem::remove("stdout.log");
  std::filesystem::remove("stderr.log");
  return result;
}

// The console output without its "[TIMING] " lines, whose figures vary from run to run.
inline std::string WithoutTiming(const std::string& out) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    if (out.compare(at, 9, "[TIMING] ") != 0) kept += out.substr(at, end - at);
    at = end;
  }
  return kept;
}

// The stages the "[TIMING] " lines report, in order: "edgels curves break lines ...".
inline std::string TimedStages(const std::string& out) {
  std::string stages;
  size_t at = 0;
  while ((at = out.find("[TIMING] ", at)) != std::string::npos) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    std::string word = "?";
    if (line.rfind("[TIMING] Took", 0) == 0) {
      word = "break";
    } else if (line.rfind("[TIMING] Found bitangent ", 0) == 0) {
      word = "bitangent";
    } else if (line.find(" silhouette with ") != std::string::npos) {
      word = line.substr(15, line.find(' ', 15) - 15);  // "closed" or "open"
    } else if (line.rfind("[TIMING] Found", 0) == 0) {
      const size_t count = line.find_first_not_of(' ', 14);
      const size_t name = line.find(' ', count) + 1;
      word = line.substr(name, line.find(" in ", name) - name);
    }
    stages += (stages.empty() ? "" : " ") + word;
    at = end;
  }
  return stages;
}

}  // namespace kx::test
