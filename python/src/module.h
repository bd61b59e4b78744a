/*
 * module.h - what the parts of the _qarn extension share: the error type,
 * argument checks, and a growable bytes result.
 */
#ifndef QARN_PY_MODULE_H
#define QARN_PY_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include "frames.h"

/* qarn.QarnError, created at import. */
extern PyObject* qx_QarnError;

/* Raises QarnError carrying the library's name of `result` (an error code).
 * Returns NULL for the caller to return. Needs the GIL. */
PyObject* qx_raise(size_t result);

/* Checks a level (1..QARN_maxCLevel()) and a thread count (>= 0; 0 means
 * every processor) and resolves the count. 0, or -1 with ValueError set. */
int qx_check_level(int level);
int qx_resolve_threads(int threads, int* resolved);

/* A bytes object being filled: data[0..pos) is the result so far. */
typedef struct {
  PyObject* bytes;
  size_t pos;
  size_t capacity;
} qx_outbuf;

/* Starts an empty result with room for `capacity` bytes. 0, or -1 with
 * MemoryError set. */
int qx_outbuf_init(qx_outbuf* out, size_t capacity);
/* Grows the room to at least `needed` bytes (and at least doubling). */
int qx_outbuf_reserve(qx_outbuf* out, size_t needed);
/* The writable bytes of the result. */
static inline uint8_t* qx_outbuf_data(qx_outbuf* out) {
  return (uint8_t*)PyBytes_AS_STRING(out->bytes);
}
/* Cuts the result to pos bytes and hands it over (NULL on failure). */
PyObject* qx_outbuf_finish(qx_outbuf* out);
/* Drops the result. */
void qx_outbuf_abandon(qx_outbuf* out);

/* Takes an object's lock, releasing the GIL while it waits. */
void qx_lock(PyThread_type_lock lock);

/* Compresses `count` frames of `plan` from the frames of src into out as
 * size frame + frame pairs, on up to `threads` threads, GIL released.
 * frame_sizes[i] is the input length of frame i, taken from src in order.
 * 0, or -1 with an exception set. */
int qx_compress_frames(const qx_plan* plan, const uint8_t* src, const size_t* frame_sizes,
                       size_t count, int threads, qx_streams* streams, qx_outbuf* out);

extern PyTypeObject qx_CompressorType;
extern PyTypeObject qx_DecompressorType;

#endif
