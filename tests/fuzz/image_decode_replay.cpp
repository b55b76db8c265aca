// Runs a fuzz target over files without libFuzzer, so that the test suite checks the corpus under
// its own sanitizers: each file given, and each file of each folder given, goes to
// LLVMFuzzerTestOneInput once, in a block of exactly its size so that a read past its end shows.
// A finding aborts; naming no file at all fails too, so a corpus that went missing is noticed.
// Usage: <target> <file or folder>...
#include "zv/base.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t length);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    if (!fs::is_directory(argv[i])) {
      files.push_back(argv[i]);
      continue;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[i]))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (files.empty()) {
    fprintf(stderr, "image decode replay: no files\n");
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Named first: a sanitizer's report that follows is this file's.
    fprintf(stderr, "image decode replay: %s\n", file.c_str());
    size_t length = fs::file_size(file);
    std::unique_ptr<u8[]> data(new u8[length]);
    std::ifstream in(file, std::ios::binary);
    if (!in.read((char*)data.get(), (std::streamsize)length)) {
      fprintf(stderr, "image decode replay: cannot read %s\n", file.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(data.get(), length);
  }
  printf("image decode replay: %zu files\n", files.size());
  return 0;
}
