/*
 * qarn_file.c - compresses, decompresses or lists one file with the Qarn
 * library.
 *
 *   qarn_file c INPUT OUTPUT [LEVEL]   writes one Qarn frame (with checksum)
 *   qarn_file p INPUT OUTPUT [LEVEL [THREADS]]
 *                                      writes the mulvex container, the same
 *                                      bytes as `mulvex -LEVEL -c`, on THREADS
 *                                      threads (0, the default: every core)
 *   qarn_file d INPUT OUTPUT           decodes every frame of INPUT
 *   qarn_file l INPUT                  lists the frames of INPUT without
 *                                      decoding them
 *
 * c and d bound their memory whatever the file size: data moves through
 * two buffers of the sizes the library recommends. p and l read the whole
 * input into memory.
 */
#include <qarn/qarn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what, const char* detail) {
  fprintf(stderr, "qarn_file: %s: %s\n", what, detail);
  return 1;
}

/* Non-zero, after a message, when r is an error code of the library. */
static int is_error(size_t r, const char* what) {
  if (!QARN_isError(r)) return 0;
  fprintf(stderr, "qarn_file: %s: %s\n", what, QARN_getErrorName(r));
  return 1;
}

/* Writes out[0..pos) and empties it; non-zero, after a message, on failure. */
static int drain(StreamOutput* out, FILE* dst) {
  size_t n = fwrite(out->dst, 1, out->pos, dst);
  int bad = n != out->pos;
  out->pos = 0;
  if (bad) fail("write", "failed");
  return bad;
}

static int compress_file(FILE* src, FILE* dst, int level) {
  size_t in_size = QARN_CStreamInSize(), out_size = QARN_CStreamOutSize();
  char* in_buf = malloc(in_size);
  char* out_buf = malloc(out_size);
  QARN_CStream* cs = QARN_createCStream();
  int rc = 1;
  if (!in_buf || !out_buf || !cs) {
    fail("memory", "exhausted");
    goto done;
  }

  size_t r = QARN_initCStream(cs, level); /* with a checksum */
  if (is_error(r, "init")) goto done;

  StreamOutput out = {out_buf, out_size, 0};
  size_t got;
  while ((got = fread(in_buf, 1, in_size, src)) > 0) {
    StreamInput in = {in_buf, got, 0};
    while (in.pos < in.size) {
      r = QARN_compressStream(cs, &out, &in);
      if (is_error(r, "compress") || drain(&out, dst)) goto done;
    }
  }
  if (ferror(src)) {
    fail("read", "failed");
    goto done;
  }
  do { /* flush the rest of the frame and its checksum */
    r = QARN_endStream(cs, &out);
    if (is_error(r, "end") || drain(&out, dst)) goto done;
  } while (r != 0);
  rc = 0;
done:
  QARN_freeCStream(cs);
  free(in_buf);
  free(out_buf);
  return rc;
}

static int decompress_file(FILE* src, FILE* dst) {
  size_t in_size = QARN_DStreamInSize(), out_size = QARN_DStreamOutSize();
  char* in_buf = malloc(in_size);
  char* out_buf = malloc(out_size);
  QARN_DStream* ds = QARN_createDStream();
  int rc = 1;
  if (!in_buf || !out_buf || !ds) goto done;

  size_t r = QARN_initDStream(ds);
  if (is_error(r, "init")) goto done;

  StreamOutput out = {out_buf, out_size, 0};
  size_t last = 0; /* 0: between frames; otherwise inside one */
  size_t got, total = 0;
  while ((got = fread(in_buf, 1, in_size, src)) > 0) {
    total += got;
    StreamInput in = {in_buf, got, 0};
    /* Call until the piece is used up and no decoded output is waiting. */
    while (in.pos < in.size || last == 1) {
      last = QARN_decompressStream(ds, &out, &in);
      if (is_error(last, "decompress") || drain(&out, dst)) goto done;
    }
  }
  if (ferror(src)) {
    fail("read", "failed");
    goto done;
  }
  if (total == 0) { /* no frame at all: a file cut to nothing */
    fail("decompress", "not Qarn data");
    goto done;
  }
  /* The verdict is the result of the call that used the last input. */
  if (last != 0) {
    fail("decompress", "input ends inside a frame");
    goto done;
  }
  rc = 0;
done:
  QARN_freeDStream(ds);
  free(in_buf);
  free(out_buf);
  return rc;
}

/* The whole of a file in memory; NULL, after a message, on failure. */
static unsigned char* read_all(FILE* src, size_t* size) {
  size_t cap = 1 << 20, len = 0, got;
  unsigned char* data = malloc(cap);
  while (data && (got = fread(data + len, 1, cap - len, src)) > 0) {
    len += got;
    if (len == cap) {
      unsigned char* grown = realloc(data, cap * 2);
      if (!grown) {
        free(data);
        data = NULL;
        break;
      }
      data = grown;
      cap *= 2;
    }
  }
  if (!data || ferror(src)) {
    free(data);
    fail("read", data ? "failed" : "out of memory");
    return NULL;
  }
  *size = len;
  return data;
}

static int compress_container(FILE* src, FILE* dst, int level, unsigned threads) {
  size_t size;
  unsigned char* data = read_all(src, &size);
  if (!data) return 1;
  size_t bound = QARN_containerBound(size, QARN_getContainerParams(level));
  unsigned char* out = QARN_isError(bound) ? NULL : malloc(bound);
  int rc = 1;
  if (!out) {
    fail("memory", "exhausted");
  } else {
    size_t n = QARN_compressContainer(out, bound, data, size, level, threads);
    if (!is_error(n, "compress")) {
      rc = fwrite(out, 1, n, dst) == n ? 0 : fail("write", "failed");
    }
  }
  free(out);
  free(data);
  return rc;
}

/* One line per frame: offset, kind, compressed length, content size. A
 * size frame tells where its frame ends; other frames are measured from
 * their block headers. */
static int list_frames(FILE* src) {
  size_t size;
  unsigned char* data = read_all(src, &size);
  if (!data) return 1;
  int rc = 0;
  size_t pos = 0, frames = 0;
  unsigned long long content = 0;
  int content_known = 1;
  printf("%12s  %-9s %12s %14s  %s\n", "offset", "kind", "compressed", "uncompressed", "check");
  while (pos < size && rc == 0) {
    size_t recorded = QARN_readSizeFrame(data + pos, size - pos);
    QARN_frameHeader h;
    size_t r = QARN_getFrameHeader(&h, data + pos, size - pos);
    size_t length = QARN_findFrameCompressedSize(data + pos, size - pos);
    if (QARN_isError(r) || r > 0 || QARN_isError(length)) {
      rc = fail("list",
                QARN_isError(length) ? QARN_getErrorName(length) : "input ends inside a frame");
      break;
    }
    if (!QARN_isError(recorded) && recorded != 0 && recorded > size - pos - QARN_SIZEFRAME_SIZE) {
      rc = fail("list", "a size frame records more than the input holds");
      break;
    }
    if (h.frameType == QARN_skippableFrame) {
      printf("%12zu  %-9s %12zu %14s  -\n", pos, QARN_isError(recorded) ? "skippable" : "size",
             length, "-");
    } else {
      char sizes[32] = "unknown";
      if (h.contentSize != QARN_CONTENTSIZE_UNKNOWN) {
        snprintf(sizes, sizeof sizes, "%llu", h.contentSize);
        content += h.contentSize;
      } else {
        content_known = 0;
      }
      printf("%12zu  %-9s %12zu %14s  %s\n", pos, "frame", length, sizes,
             h.checksumFlag ? "XXH3-32" : "none");
      ++frames;
    }
    pos += length;
  }
  if (rc == 0) {
    if (content_known) {
      printf("%zu frames, %zu bytes, %llu bytes of content\n", frames, size, content);
    } else {
      printf("%zu frames, %zu bytes, content size not recorded in every frame\n", frames, size);
    }
  }
  free(data);
  return rc;
}

int main(int argc, char** argv) {
  const char mode = argc >= 2 && argv[1][0] != '\0' && argv[1][1] == '\0' ? argv[1][0] : '?';
  const int args_ok =
      (mode == 'l' && argc == 3) ||
      ((mode == 'c' || mode == 'd') && argc >= 4 && argc <= (mode == 'c' ? 5 : 4)) ||
      (mode == 'p' && argc >= 4 && argc <= 6);
  if (!args_ok) {
    fprintf(stderr,
            "usage: qarn_file c|d INPUT OUTPUT [LEVEL] | p INPUT OUTPUT [LEVEL [THREADS]] |"
            " l INPUT   (Qarn %s)\n",
            QARN_versionString());
    return 2;
  }
  int level = argc >= 5 ? atoi(argv[4]) : 3;
  unsigned threads = argc == 6 ? (unsigned)strtoul(argv[5], NULL, 10) : 0;
  if (mode == 'l') {
    FILE* in = fopen(argv[2], "rb");
    if (!in) return fail(argv[2], "cannot open");
    int rc = list_frames(in);
    fclose(in);
    return rc;
  }
  FILE* src = fopen(argv[2], "rb");
  if (!src) return fail(argv[2], "cannot open");
  FILE* dst = fopen(argv[3], "wb");
  if (!dst) {
    fclose(src);
    return fail(argv[3], "cannot create");
  }
  int rc = mode == 'c'   ? compress_file(src, dst, level)
           : mode == 'p' ? compress_container(src, dst, level, threads)
                         : decompress_file(src, dst);
  fclose(src);
  if (fclose(dst) != 0 && rc == 0) rc = fail(argv[3], "cannot close");
  return rc;
}
