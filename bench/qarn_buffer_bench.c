/*
 * qarn_buffer_bench.c - the C library's own speed on one buffer, the
 * baseline of the Python module's compress() and decompress().
 *
 *   qarn_buffer_bench FILE LEVEL RUNS
 *
 * Reads FILE into memory, then RUNS times each: QARN_compress into a buffer
 * of QARN_compressBound bytes, and QARN_decompress back into a buffer of
 * the input's size (compared with the input). Prints the best time of each
 * as "compress SECONDS" and "decompress SECONDS" and the compressed size.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qarn/qarn.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE LEVEL RUNS\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  size_t size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* src = malloc(size);
  if (!src || fread(src, 1, size, f) != size) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);
  int level = atoi(argv[2]), runs = atoi(argv[3]);
  size_t bound = QARN_compressBound(size);
  unsigned char* packed = malloc(bound);
  unsigned char* back = malloc(size ? size : 1);
  double best_c = 1e30, best_d = 1e30;
  size_t packed_size = 0;
  for (int r = 0; r < runs; ++r) {
    double t = now();
    packed_size = QARN_compress(packed, bound, src, size, level);
    t = now() - t;
    if (QARN_isError(packed_size)) {
      fprintf(stderr, "compress: %s\n", QARN_getErrorName(packed_size));
      return 1;
    }
    if (t < best_c) best_c = t;
    t = now();
    size_t n = QARN_decompress(back, size, packed, packed_size);
    t = now() - t;
    if (QARN_isError(n) || n != size || memcmp(back, src, size) != 0) {
      fprintf(stderr, "decompress: round trip failed\n");
      return 1;
    }
    if (t < best_d) best_d = t;
  }
  printf("compress %.6f\ndecompress %.6f\nsize %zu\n", best_c, best_d, packed_size);
  return 0;
}
