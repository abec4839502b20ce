/*
 * Makes one private folder with mkdtemp on first use, in /dev/shm or else /tmp, and writes each
 * fuzz input into it as a whole file that replaces any earlier file of that name. The process
 * aborts when no folder or file can be made or written.
 */
#include "tests/fuzz/fuzz_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kx::fuzz {
namespace {

std::string* folder = nullptr;

void RemoveFolder() {
  if (folder == nullptr) return;
  if (DIR* d = opendir(folder->c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((*folder + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(folder->c_str());
}

}  // namespace

const std::string& Folder() {
  if (folder == nullptr) {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/kx-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        folder = new std::string(pattern);
        break;
      }
    }
    if (folder == nullptr) {
      std::perror("kx-fuzz: no private folder");
      std::abort();
    }
    // This is registered once, and only after a folder exists. At normal exit RemoveFolder unlinks
    // each entry except . and .., then removes the folder.
    std::atexit(RemoveFolder);
  }
  return *folder;
}

std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("kx-fuzz: input file");
    std::abort();
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. A size of 0 leaves an
  // empty file.
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("kx-fuzz: writing the input file");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace kx::fuzz
