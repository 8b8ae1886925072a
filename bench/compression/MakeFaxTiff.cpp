// make_fax_tiff OUT [MIN_BYTES]: writes the synthetic fax TIFF and prints its size.
#include <cstdio>
#include <cstdlib>

#include "FaxTiff.h"

using namespace kivo;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_fax_tiff OUT [MIN_BYTES]\n");
    return 2;
  }
  const std::size_t min = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1 << 20;
  std::printf("%zu\n", benchfax::WriteFaxTiff(argv[1], min));
  return 0;
}
