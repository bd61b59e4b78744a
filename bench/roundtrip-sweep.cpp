// roundtrip-sweep.cpp - compresses many inputs at many settings with the
// static library and checks that every frame decodes to exactly its input.
//
//   roundtrip-sweep FILE MODE WORKER WORKERS LEVELS SECONDS [CHUNK]
//
// MODE    members       every regular member of the tar FILE, whole-buffer API
//         small         members below 256 KiB and every 16th bigger one
//         params        as small, each also with random valid parameters
//         chunks        FILE cut into CHUNK-byte pieces (default 8 MiB)
//         stream        members through the streaming API: input pieces of
//                       1..4096 (or 1..200000) bytes, output room of 1..64
//                       (or 1..8192) bytes, decoded again in small pieces
//         streamchunks  as stream, on CHUNK-byte pieces of FILE
// LEVELS  a list such as 1-8,12,19
// The (input, level) pairs are split over WORKERS processes (this one is
// WORKER) and shuffled, so a run stopped after SECONDS still samples every
// level. One in eight whole-buffer runs is repeated without a checksum
// (and with or without the content size): such frames must decode to the
// same bytes. With EXACT set, inputs and frames sit in buffers of exactly
// their size, for runs under AddressSanitizer, and each run is named on
// standard error before it starts (the last name is the one that crashed).
// A failing input is written to $SWEEP_FAIL_DIR (default /tmp/roundtrip-sweep)
// and reported as a FAIL line; the exit status is 1 when anything failed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qarn/qarn.h"

struct Item {
  size_t off, size;
  std::string name;
};

static const uint8_t* base;
static size_t fileSize;
static long failures = 0;
static bool randomParams = false;
static QARN_compressionParameters lastParams;

static std::vector<Item> tarMembers() {
  std::vector<Item> out;
  size_t pos = 0;
  std::string longName;
  while (pos + 512 <= fileSize) {
    const char* h = (const char*)base + pos;
    if (h[0] == 0) break;
    size_t size = strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    char type = h[156];
    std::string name(h, strnlen(h, 100));
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    if (!longName.empty()) name = longName, longName.clear();
    size_t data = pos + 512;
    if (type == 'L')
      longName.assign((const char*)base + data, strnlen((const char*)base + data, size));
    if (type == 'x') {
      std::string pax((const char*)base + data, size);
      auto p = pax.find(" path=");
      if (p != std::string::npos) {
        auto e = pax.find('\n', p);
        longName = pax.substr(p + 6, e - p - 6);
      }
    }
    if ((type == '0' || type == 0) && data + size <= fileSize) out.push_back({data, size, name});
    pos = data + (size + 511) / 512 * 512;
  }
  return out;
}

static void saveFail(const Item& it, int level, const char* what) {
  ++failures;
  std::string n = it.name;
  for (auto& c : n)
    if (c == '/') c = '_';
  const char* dir = getenv("SWEEP_FAIL_DIR");
  std::string path = std::string(dir ? dir : "/tmp/roundtrip-sweep") + "/" +
                     n.substr(n.size() > 80 ? n.size() - 80 : 0) + "-L" + std::to_string(level) +
                     ".bin";
  FILE* f = fopen(path.c_str(), "wb");
  if (f) fwrite(base + it.off, 1, it.size, f), fclose(f);
  if (randomParams)
    printf("PARAMS w%u c%u h%u s%u m%u t%u st%d\n", lastParams.windowLog, lastParams.chainLog,
           lastParams.hashLog, lastParams.searchLog, lastParams.minMatch, lastParams.targetLength,
           (int)lastParams.strategy);
  printf("FAIL %s level %d size %zu: %s -> %s\n", it.name.c_str(), level, it.size, what,
         path.c_str());
  fflush(stdout);
}

static std::vector<uint8_t> packed, back;

static bool exact = getenv("EXACT") != nullptr;
static bool checkDecode(const Item& it, int level, size_t csize, const char* tag) {
  const uint8_t* src = base + it.off;
  back.assign(it.size + 16, 0xA5);
  size_t got;
  if (exact) {
    std::unique_ptr<uint8_t[]> c(new uint8_t[csize]);
    memcpy(c.get(), packed.data(), csize);
    std::unique_ptr<uint8_t[]> d(new uint8_t[it.size]);
    got = QARN_decompress(d.get(), it.size, c.get(), csize);
    if (!QARN_isError(got)) memcpy(back.data(), d.get(), got);
  } else {
    got = QARN_decompress(back.data(), it.size, packed.data(), csize);
  }
  if (QARN_isError(got)) {
    std::string w = std::string(tag) + " decompress: " + QARN_getErrorName(got);
    saveFail(it, level, w.c_str());
    return false;
  }
  if (got != it.size || memcmp(back.data(), src, it.size) != 0) {
    saveFail(it, level, (std::string(tag) + " content differs").c_str());
    return false;
  }
  for (int i = 0; i < 16; ++i)
    if (back[it.size + i] != 0xA5) {
      saveFail(it, level, (std::string(tag) + " wrote past end").c_str());
      return false;
    }
  return true;
}

static long long bytesDone = 0, runs = 0;

static void wholeBuffer(const Item& it, int level, std::mt19937_64& rng) {
  const uint8_t* src = base + it.off;
  std::unique_ptr<uint8_t[]> copy;
  if (exact) {
    copy.reset(new uint8_t[it.size]);
    memcpy(copy.get(), src, it.size);
    src = copy.get();
  }
  size_t bound = QARN_compressBound(it.size);
  packed.resize(bound);
  size_t c = QARN_compress(packed.data(), bound, src, it.size, level);
  ++runs;
  bytesDone += it.size;
  if (QARN_isError(c)) {
    saveFail(it, level, (std::string("compress: ") + QARN_getErrorName(c)).c_str());
    return;
  }
  if (!checkDecode(it, level, c, "whole")) return;
  if (randomParams || rng() % 8 == 0) {
    QARN_parameters p = QARN_getParams(level, it.size, 0);
    if (randomParams) {
      auto& cp = p.cParams;
      cp.windowLog = 10 + rng() % 18;
      cp.chainLog = 6 + rng() % 24;
      cp.hashLog = 6 + rng() % 24;
      cp.searchLog = 1 + rng() % 10;
      cp.minMatch = 3 + rng() % 5;
      cp.targetLength = rng() % 2 ? rng() % 64 : rng() % 5000;
      cp.strategy = (QARN_strategy)(1 + rng() % 8);
      cp = QARN_adjustCParams(cp, rng() % 2 ? it.size : 0, 0);
      lastParams = cp;
    }
    p.fParams.checksumFlag = 0;
    p.fParams.contentSizeFlag = (int)(rng() & 1);
    c = QARN_compress_advanced(packed.data(), bound, src, it.size, p);
    if (QARN_isError(c)) {
      saveFail(it, level, (std::string("compress_adv: ") + QARN_getErrorName(c)).c_str());
      return;
    }
    checkDecode(it, level, c, "nocheck");
  }
}

static void streaming(const Item& it, int level, std::mt19937_64& rng) {
  const uint8_t* src = base + it.off;
  QARN_CStream* cs = QARN_createCStream();
  QARN_parameters p = QARN_getParams(level, 0, 0);
  p.fParams.checksumFlag = (int)(rng() % 4 != 0);
  size_t r = QARN_initCStream_advanced(cs, nullptr, 0, p, (rng() & 1) ? it.size : 0);
  if (QARN_isError(r)) {
    saveFail(it, level, "initCStream");
    QARN_freeCStream(cs);
    return;
  }
  packed.assign(QARN_compressBound(it.size) + 65536, 0);
  size_t outPos = 0;
  size_t inPos = 0;
  auto piece = [&](size_t maxv) { return (size_t)(1 + rng() % maxv); };
  size_t maxIn = (rng() & 1) ? 4096 : 200000;
  size_t maxOut = (rng() & 1) ? 64 : 8192;
  bool bad = false;
  while (inPos < it.size) {
    StreamInput in{src, std::min(it.size, inPos + piece(maxIn)), inPos};
    size_t room = std::min(packed.size(), outPos + piece(maxOut));
    StreamOutput out{packed.data(), room, outPos};
    r = QARN_compressStream(cs, &out, &in);
    if (QARN_isError(r)) {
      saveFail(it, level, (std::string("compressStream: ") + QARN_getErrorName(r)).c_str());
      bad = true;
      break;
    }
    inPos = in.pos;
    outPos = out.pos;
  }
  int guard = 0;
  while (!bad) {
    size_t room = std::min(packed.size(), outPos + piece(maxOut));
    StreamOutput out{packed.data(), room, outPos};
    r = QARN_endStream(cs, &out);
    outPos = out.pos;
    if (QARN_isError(r)) {
      saveFail(it, level, (std::string("endStream: ") + QARN_getErrorName(r)).c_str());
      bad = true;
      break;
    }
    if (r == 0) break;
    if (++guard > 100000000) {
      saveFail(it, level, "endStream no progress");
      bad = true;
      break;
    }
  }
  QARN_freeCStream(cs);
  ++runs;
  bytesDone += it.size;
  if (bad) return;
  if (!checkDecode(it, level, outPos, "stream")) return;
  // Streaming decode in small pieces too.
  QARN_DStream* ds = QARN_createDStream();
  QARN_initDStream(ds);
  back.assign(it.size + 16, 0xA5);
  size_t ip = 0, op = 0;
  size_t last = 2;
  long steps = 0;
  while (true) {
    StreamInput in{packed.data(), std::min(outPos, ip + piece(3000)), ip};
    StreamOutput out{back.data(), std::min(it.size, op + piece(5000)), op};
    last = QARN_decompressStream(ds, &out, &in);
    if (QARN_isError(last)) {
      saveFail(it, level, (std::string("dstream: ") + QARN_getErrorName(last)).c_str());
      QARN_freeDStream(ds);
      return;
    }
    ip = in.pos;
    op = out.pos;
    if (last == 0 && ip == outPos) break;
    if (++steps > 50000000) {
      saveFail(it, level, "dstream no progress");
      QARN_freeDStream(ds);
      return;
    }
  }
  QARN_freeDStream(ds);
  if (op != it.size || memcmp(back.data(), src, it.size) != 0)
    saveFail(it, level, "dstream content differs");
}

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const char* file = argv[1];
  std::string mode = argv[2];
  int worker = atoi(argv[3]), nw = atoi(argv[4]);
  std::vector<int> levels;
  {
    std::string s = argv[5];
    size_t p = 0;
    while (p < s.size()) {
      size_t e = s.find(',', p);
      if (e == std::string::npos) e = s.size();
      std::string t = s.substr(p, e - p);
      auto d = t.find('-');
      if (d != std::string::npos) {
        for (int l = atoi(t.substr(0, d).c_str()); l <= atoi(t.substr(d + 1).c_str()); ++l)
          levels.push_back(l);
      } else {
        levels.push_back(atoi(t.c_str()));
      }
      p = e + 1;
    }
  }
  double seconds = atof(argv[6]);
  size_t chunk = argc > 7 ? strtoull(argv[7], nullptr, 0) : (8u << 20);
  int fd = open(file, O_RDONLY);
  struct stat st;
  fstat(fd, &st);
  fileSize = st.st_size;
  base = (const uint8_t*)mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  std::vector<Item> items;
  if (mode == "params") randomParams = true, mode = "small";
  if (mode == "chunks" || mode == "streamchunks") {
    for (size_t o = 0; o < fileSize; o += chunk)
      items.push_back(
          {o, std::min(chunk, fileSize - o), std::string(file) + "@" + std::to_string(o)});
  } else {
    items = tarMembers();
    if (mode == "small") {
      std::vector<Item> s;
      size_t k = 0;
      for (auto& it : items)
        if (it.size < (256u << 10) || (k++ % 16) == 0) s.push_back(it);
      items.swap(s);
    }
  }
  // (item, level) pairs, interleaved so a time-out still covers every level.
  std::vector<std::pair<size_t, int>> work;
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = 0; j < levels.size(); ++j)
      if ((i * levels.size() + j) % nw == (size_t)worker) work.push_back({i, levels[j]});
  std::mt19937_64 rng(1234 + worker);
  std::shuffle(work.begin(), work.end(), rng);
  auto t0 = std::chrono::steady_clock::now();
  size_t done = 0;
  for (auto& [i, level] : work) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > seconds)
      break;
    if (exact) fprintf(stderr, "RUN %s %d\n", items[i].name.c_str(), level);
    if (mode == "stream" || mode == "streamchunks")
      streaming(items[i], level, rng);
    else
      wholeBuffer(items[i], level, rng);
    ++done;
  }
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("DONE %s %s w%d/%d levels %s: %zu/%zu runs (items %zu), %.1f MB, %.0fs, failures %ld\n",
         file, mode.c_str(), worker, nw, argv[5], done, work.size(), items.size(), bytesDone / 1e6,
         el, failures);
  return failures ? 1 : 0;
}
