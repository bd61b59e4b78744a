// output_naming.cpp - the output name of one input.
#include "cli/options.h"

namespace mulvex {

std::string Options::outputPathFor(const std::string& inputPath) const {
  // An explicit name ("-", the discard path in test mode, or -o) serves
  // every input; the parser decides when that is allowed.
  if (!outputPath.empty()) return outputPath;
  if (!decompressMode) return inputPath + compressedSuffix;
  const size_t suffixLength = compressedSuffix.size();
  // The suffix alone is no name; the comparison is byte for byte.
  if (inputPath.size() > suffixLength &&
      inputPath.compare(inputPath.size() - suffixLength, suffixLength, compressedSuffix) == 0) {
    const std::string stripped = inputPath.substr(0, inputPath.size() - suffixLength);
    // A file named "-" is no standard output: "-.qrn" decodes into "./-",
    // never onto the terminal or into whatever standard output is.
    return stripped == "-" ? "./-" : stripped;
  }
  return std::string();
}

}  // namespace mulvex
