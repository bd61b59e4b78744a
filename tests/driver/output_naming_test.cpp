// Output names derived from input names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace mulvex {
namespace {

// One table row: `decompress` and `outputPath` fill a fresh Options, `input` goes to
// outputPathFor, and `expected` is the exact name it must return. In decompress rows an empty
// `expected` means no name can be derived: the suffix is missing, differs in case, or is the whole
// name.
struct NamingCase {
  bool decompress;
  std::string outputPath;
  std::string input;
  std::string expected;
};

TEST(OutputPathFor, Table) {
  // A non-empty outputPath wins in both modes, whatever the suffix. Otherwise one suffix is added
  // or removed, so "a.qrn.qrn" becomes "a.qrn".
  const std::vector<NamingCase> cases = {
      {false, "", "a", "a.qrn"},
      {false, "", "a.qrn", "a.qrn.qrn"},
      {false, "", "dir/x.tar", "dir/x.tar.qrn"},
      {false, "", "-", "-.qrn"},  // never used: the parser sends "-" to "-"
      {false, "-", "a", "-"},
      {false, "out", "a", "out"},
      {true, "", "a.qrn", "a"},
      {true, "", "dir/x.tar.qrn", "dir/x.tar"},
      {true, "", "a.qrn.qrn", "a.qrn"},
      {true, "", ".qrn", ""},
      {true, "", "a.QRN", ""},
      {true, "", "a.qr", ""},
      {true, "", "a", ""},
      {true, "", "qrn", ""},
      {true, "/dev/null", "a", "/dev/null"},
      {true, "-", "a.qrn", "-"},
  };
  for (const NamingCase& c : cases) {
    Options options;
    options.decompressMode = c.decompress;
    options.outputPath = c.outputPath;
    EXPECT_EQ(options.outputPathFor(c.input), c.expected)
        << (c.decompress ? "-d " : "") << "-o '" << c.outputPath << "' " << c.input;
  }
}

}  // namespace
}  // namespace mulvex
