/*
 * frames.c - the container's frames: planning, parallel compression, and
 * the decoded-size bound.
 *
 * Threads: qx_compress_jobs starts its helper threads per call and joins
 * them before it returns; jobs are handed out through one atomic counter,
 * so no thread waits on another and each writes only its own jobs. Thread
 * start-up costs tens of microseconds against milliseconds per frame.
 */
#include "frames.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QX_BLOCK_MAX (128u * 1024u)

qx_plan qx_plan_for_level(int level, int checksum, int content_size) {
  /* The library's plan of the program: window capped at 2^23 up to level
   * 19, frames of 2^(window log + 2) bytes. */
  qx_plan plan;
  plan.params = QARN_getContainerParams(level);
  plan.params.fParams.contentSizeFlag = content_size ? 1 : 0;
  plan.params.fParams.checksumFlag = checksum ? 1 : 0;
  plan.frame_size = QARN_containerFrameSize(plan.params);
  plan.content_size = content_size ? 1 : 0;
  return plan;
}

void qx_streams_free(qx_streams* set) {
  for (int i = 0; i < set->count; ++i) QARN_freeCStream(set->streams[i]);
  free(set->streams);
  set->streams = NULL;
  set->count = 0;
}

/* Compresses one job as one frame: the whole input in one call, then the
 * frame's end. The output room is the bound of a whole frame, so neither
 * call can run out of room. */
size_t qx_error_result(QARN_ErrorCode code) { return (size_t)0 - (size_t)code; }

static void compress_one(const qx_plan* plan, QARN_CStream* stream, qx_job* job) {
  /* Started without a size and then pledged, as mulvex does, so that the
   * bytes are the same (an empty frame records its size too). */
  size_t r = QARN_initCStream_advanced(stream, NULL, 0, plan->params, 0);
  if (!QARN_isError(r) && plan->content_size) r = QARN_CCtx_setPledgedSrcSize(stream, job->size);
  if (QARN_isError(r)) {
    job->result = r;
    return;
  }
  StreamInput in = {job->src, job->size, 0};
  StreamOutput out = {job->dst, job->capacity, 0};
  while (in.pos < in.size) {
    size_t before = in.pos + out.pos;
    r = QARN_compressStream(stream, &out, &in);
    if (QARN_isError(r)) {
      job->result = r;
      return;
    }
    if (in.pos + out.pos == before) { /* no progress: the room was too small */
      job->result = qx_error_result(QARN_error_dstTooSmall);
      return;
    }
  }
  do {
    size_t before = out.pos;
    r = QARN_endStream(stream, &out);
    if (QARN_isError(r)) {
      job->result = r;
      return;
    }
    if (r != 0 && out.pos == before) {
      job->result = qx_error_result(QARN_error_dstTooSmall);
      return;
    }
  } while (r != 0);
  job->result = out.pos;
}

typedef struct {
  const qx_plan* plan;
  qx_job* jobs;
  size_t count;
  atomic_size_t next;
} qx_shared;

typedef struct {
  qx_shared* shared;
  QARN_CStream* stream;
} qx_worker;

static void* run_worker(void* arg) {
  qx_worker* w = arg;
  qx_shared* s = w->shared;
  for (;;) {
    size_t i = atomic_fetch_add(&s->next, 1);
    if (i >= s->count) break;
    compress_one(s->plan, w->stream, &s->jobs[i]);
  }
  return NULL;
}

/* Grows the set to `count` streams. False when memory is short. */
static int grow_streams(qx_streams* set, int count) {
  if (set->count >= count) return 1;
  QARN_CStream** grown = realloc(set->streams, (size_t)count * sizeof *grown);
  if (!grown) return 0;
  set->streams = grown;
  while (set->count < count) {
    QARN_CStream* s = QARN_createCStream();
    if (!s) return 0;
    set->streams[set->count++] = s;
  }
  return 1;
}

size_t qx_compress_jobs(const qx_plan* plan, qx_job* jobs, size_t count, int threads,
                        qx_streams* set) {
  if (count == 0) return 0;
  if (threads < 1) threads = 1;
  if ((size_t)threads > count) threads = (int)count;
  if (!grow_streams(set, threads)) {
    for (size_t i = 0; i < count; ++i) jobs[i].result = qx_error_result(QARN_error_memory);
    return qx_error_result(QARN_error_memory);
  }
  qx_shared shared = {plan, jobs, count, 0};
  qx_worker workers[threads];
  pthread_t ids[threads];
  int started = 0;
  size_t status = 0;
  for (int t = 0; t < threads; ++t) {
    workers[t].shared = &shared;
    workers[t].stream = set->streams[t];
  }
  for (int t = 1; t < threads; ++t) {
    if (pthread_create(&ids[t], NULL, run_worker, &workers[t]) != 0) break;
    ++started;
  }
  run_worker(&workers[0]);
  for (int t = 1; t <= started; ++t) pthread_join(ids[t], NULL);
  for (size_t i = 0; i < count; ++i) {
    if (QARN_isError(jobs[i].result)) status = jobs[i].result;
  }
  return status;
}

static uint32_t load32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t load64(const uint8_t* p) { return load32(p) | (uint64_t)load32(p + 4) << 32; }

void qx_write_size_frame(uint8_t* out, uint32_t frame_bytes) {
  QARN_writeSizeFrame(out, frame_bytes);
}

uint64_t qx_decoded_bound(const uint8_t* src, size_t size) {
  uint64_t bound = 0;
  size_t pos = 0;
  while (size - pos >= 4) {
    uint32_t magic = load32(src + pos);
    if ((magic & 0xFFFFFFF0u) == QX_SIZE_FRAME_MAGIC) {
      if (size - pos < 8) break;
      uint64_t skip = load32(src + pos + 4);
      if (skip > size - pos - 8) break;
      pos += 8 + (size_t)skip;
      continue;
    }
    if (magic != QX_QARN_MAGIC || size - pos < 5) break;
    uint8_t desc = src[pos + 4];
    pos += 5;
    int has_size = (desc >> 6) & 1;
    int has_checksum = (desc >> 5) & 1;
    uint64_t declared = UINT64_MAX;
    if (has_size) {
      if (size - pos < 8) break;
      declared = load64(src + pos);
      pos += 8;
    }
    uint64_t frame = 0;
    int complete = 0;
    while (size - pos >= 3) {
      uint32_t h = (uint32_t)src[pos] | (uint32_t)src[pos + 1] << 8 | (uint32_t)src[pos + 2] << 16;
      int last = h & 1;
      unsigned type = (h >> 1) & 3;
      uint32_t s = h >> 3;
      if (type == 3 || s > QX_BLOCK_MAX) break;
      size_t content = type == 1 ? 1 : s;
      pos += 3;
      if (size - pos < content) break;
      pos += content;
      frame += type == 2 ? QX_BLOCK_MAX : s;
      if (last) {
        complete = 1;
        break;
      }
    }
    bound += frame < declared ? frame : declared;
    if (!complete) break;
    if (has_checksum) {
      if (size - pos < 4) break;
      pos += 4;
    }
  }
  return bound;
}

int qx_cpu_count(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : (int)n;
}
