// fixtures.h - the committed test data under tests/, read whole.
//
// Tests that need real text or machine code read it from here (or from the
// build's own binaries), never from the machine's /usr: a new machine has
// only what the repository holds and the build set installs.
#ifndef TESTS_SUPPORT_FIXTURES_H
#define TESTS_SUPPORT_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace mulvex::testing {

// The bytes of a gzip-compressed fixture, unpacked with the system's gzip.
// `path` is relative to the tests/ folder, e.g. "data/words-768k.gz".
// Throws std::runtime_error naming the file when it is missing or damaged,
// so a test without its data fails and says what is missing.
inline std::vector<uint8_t> gunzipFixture(const std::string& path) {
  const std::string full = MULVEX_SOURCE_DIR "/tests/" + path;
  if (!std::ifstream(full)) throw std::runtime_error("missing test fixture " + full);
  FILE* pipe = popen(("gzip -dc '" + full + "'").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run gzip on " + full);
  std::vector<uint8_t> out;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + got);
  if (pclose(pipe) != 0 || out.empty()) throw std::runtime_error("damaged test fixture " + full);
  return out;
}

// The bytes of this test executable: real x86-64 code, made by the build.
inline std::vector<uint8_t> ownExecutable() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.empty()) throw std::runtime_error("cannot read /proc/self/exe");
  return out;
}

}  // namespace mulvex::testing

#endif
