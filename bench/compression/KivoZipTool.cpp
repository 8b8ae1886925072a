// kivozip: the ZIP back end's forms as a program, so that they can be timed as whole processes
// beside zip and unzip (bench/compression/compare-zip-tools, compare-zip-20mb).
//   kivozip compress IN OUT             OUT := archive with IN as the one entry "data.dat"
//                                       (in memory, as the fax client compresses a received fax)
//   kivozip decompress IN OUT           OUT := the first entry of the archive IN (in memory)
//   kivozip add ARCHIVE FILE            adds FILE to ARCHIVE under its bare name, streamed
//   kivozip extract ARCHIVE ENTRY OUT   OUT := the entry ENTRY, streamed (as the fax client
//                                       unpacks a downloaded fax)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/uKIVOCompressionPkZip.h"

using namespace kivo;
using namespace kivo::foundation;
using namespace kivo::platform;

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
    if (cmd == "add" && argc == 4) {
      TKIVOPkZipCompress(nullptr).AddFile(argv[2], argv[3]);
      return 0;
    }
    if (cmd == "extract" && argc == 5) {
      TKIVOPkZipDecompress(nullptr).ExtractFileToFile(argv[3], argv[2], argv[4]);
      return 0;
    }
    std::fprintf(stderr,
                 "usage: kivozip compress IN OUT | decompress IN OUT | add ARCHIVE FILE | "
                 "extract ARCHIVE ENTRY OUT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivozip: %s\n", e.what());
    return 1;
  }
}
