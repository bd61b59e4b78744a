/*
 * qarn_file.c - compresses or decompresses one file with the streaming
 * interface of the Qarn library.
 *
 *   qarn_file c INPUT OUTPUT [LEVEL]   writes one Qarn frame (with checksum)
 *   qarn_file d INPUT OUTPUT           decodes every frame of INPUT
 *
 * Memory use is bounded whatever the file size: data moves through two
 * buffers of the sizes the library recommends.
 */
#include <qarn/qarn.h>
#include <stdio.h>
#include <stdlib.h>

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

  QARN_parameters params = QARN_getParams(level, 0, 0);
  params.fParams.checksumFlag = 1;
  size_t r = QARN_initCStream_advanced(cs, NULL, 0, params, 0);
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
  size_t got;
  while ((got = fread(in_buf, 1, in_size, src)) > 0) {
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

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argv[1][0] != 'c' && argv[1][0] != 'd') || argv[1][1] != '\0') {
    fprintf(stderr, "usage: qarn_file c|d INPUT OUTPUT [LEVEL]   (Qarn %s)\n",
            QARN_versionString());
    return 2;
  }
  int level = argc == 5 ? atoi(argv[4]) : 3;
  FILE* src = fopen(argv[2], "rb");
  if (!src) return fail(argv[2], "cannot open");
  FILE* dst = fopen(argv[3], "wb");
  if (!dst) {
    fclose(src);
    return fail(argv[3], "cannot create");
  }
  int rc = argv[1][0] == 'c' ? compress_file(src, dst, level) : decompress_file(src, dst);
  fclose(src);
  if (fclose(dst) != 0 && rc == 0) rc = fail(argv[3], "cannot close");
  return rc;
}
