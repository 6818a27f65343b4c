// Runs the fuzz target over files and folders of inputs, once each, without
// libFuzzer: the seed corpus as a test in every build.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// Each path argument is replayed directly or, if it is a folder, entry by entry; RunFile loads an
// input whole into memory before handing it to the fuzz target, and the first path that cannot be
// opened ends the run with status 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool RunFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; i++) {
    std::string path = argv[i];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      fprintf(stderr, "no such input: %s\n", path.c_str());
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!RunFile(path)) return 1;
      files++;
      continue;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) return 1;
    while (dirent *e = readdir(dir)) {
      // Skips . and .. along with hidden files, so the folder itself is not opened as an input.
      if (e->d_name[0] == '.') continue;
      if (!RunFile(path + "/" + e->d_name)) return 1;
      files++;
    }
    closedir(dir);
  }
  printf("%d inputs ran\n", files);
  // Zero inputs count as a failure, so an empty or wrong folder cannot pass as a test.
  return files > 0 ? 0 : 1;
}
