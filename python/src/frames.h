/*
 * frames.h - the mulvex container from C: the frame-size rule, parallel
 * compression of independent frames, and the walk over a compressed buffer
 * that bounds its decoded size. No Python here; every function may run with
 * the interpreter lock released.
 *
 * A container is a sequence of (size frame, Qarn frame) pairs. The size
 * frame is a 12-byte skippable frame (magic 0x184D2A50, payload length 4)
 * whose payload is the byte length of the Qarn frame behind it. The input is
 * cut into frames of 2^(window log + 2) bytes; the last frame holds the rest
 * and is empty when the input length is a multiple of the frame size, as the
 * mulvex program cuts it, so both write the same bytes.
 */
#ifndef QARN_PY_FRAMES_H
#define QARN_PY_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include "qarn/qarn.h"

#define QX_SIZE_FRAME_BYTES 12
#define QX_SIZE_FRAME_MAGIC 0x184D2A50u
#define QX_QARN_MAGIC 0xB54E5251u

/* How a container is compressed: the parameters of every frame and the
 * input bytes per frame. */
typedef struct {
  QARN_parameters params;
  size_t frame_size;
  int content_size; /* record each frame's size in its header */
} qx_plan;

/* The plan of the mulvex program at `level` (1..QARN_maxCLevel()): the
 * library's parameters for the level, no content size, the window capped at
 * 2^23 for levels up to 19 (the program's limit without --ultra). With
 * content_size the frames record their sizes (a different byte stream that
 * every decoder reads the same). Pure. */
qx_plan qx_plan_for_level(int level, int checksum, int content_size);

/* One frame to compress: src[0..size) into dst[0..capacity), capacity at
 * least QARN_compressBound(size). result is the compressed length or a
 * library error code once the job has run. */
typedef struct {
  const uint8_t* src;
  size_t size;
  uint8_t* dst;
  size_t capacity;
  size_t result;
} qx_job;

/* A set of compression streams reused across calls, one per thread. */
typedef struct {
  QARN_CStream** streams;
  int count;
} qx_streams;

/* Frees every stream of the set and empties it. */
void qx_streams_free(qx_streams* set);

/* Compresses every job on up to `threads` threads (the calling thread is
 * one of them), each job as one frame with the plan's parameters. Streams
 * come from `set`, which grows to the number of threads used. Returns 0, or
 * a library error code when a stream could not be made or a thread started
 * (the jobs that ran still carry their own results). */
size_t qx_compress_jobs(const qx_plan* plan, qx_job* jobs, size_t count, int threads,
                        qx_streams* set);

/* Writes the 12-byte size frame announcing a frame of frame_bytes bytes. */
void qx_write_size_frame(uint8_t* out, uint32_t frame_bytes);

/* An upper bound of what QARN_decompress can write for src before it
 * succeeds or reports an error: the content size of frames that record one,
 * otherwise the exact size of raw and run blocks and 128 KiB per compressed
 * block. The walk stops at the first thing the decoder would refuse, so
 * damaged input still gets the decoder's own error. Never reads outside
 * src. Pure. */
uint64_t qx_decoded_bound(const uint8_t* src, size_t size);

/* The result value the library uses for `code` (QARN_getErrorCode gives
 * the code back; the module checks that at import). */
size_t qx_error_result(QARN_ErrorCode code);

/* The number of processors online (at least 1). */
int qx_cpu_count(void);

#endif
