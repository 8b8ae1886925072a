// kivozip: the one-entry ZIP forms as a program, so that they can be timed as whole processes
// beside zip and unzip (bench/compression/compare-zip-tools).
//   kivozip compress IN OUT             OUT := archive with IN as the one entry "data.dat"
//   kivozip decompress IN OUT           OUT := the first entry of the archive IN
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/uKIVOCompressionPkZip.h"

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if ((cmd == "compress" || cmd == "decompress") && argc == 4) {
      TMemoryStream in, out;
      in.LoadFromFile(argv[2]);
      if (cmd == "compress")
        TKIVOPkZipCompress(nullptr).CompressStream(&in, &out);
      else
        TKIVOPkZipDecompress(nullptr).DecompressStream(&in, &out);
      out.SaveToFile(argv[3]);
      return 0;
    }
    std::fprintf(stderr, "usage: kivozip compress IN OUT | decompress IN OUT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivozip: %s\n", e.what());
    return 1;
  }
}
