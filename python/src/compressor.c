/*
 * compressor.c - QarnCompressor, the incremental compressor.
 *
 * Two forms. A single frame (the default with threads=1): input goes
 * through one compression stream and the frame ends at flush(). Framed
 * (the default with threads != 1): the mulvex container, the same bytes as
 * compress(data, threads=T) for the concatenated input. Framed input is
 * gathered until `threads` whole frames are at hand, which are then
 * compressed at once, one per thread; flush() compresses what is left, the
 * last frame holding the rest of the input (empty when the input ended on
 * a frame boundary). Large inputs given while nothing is gathered are
 * compressed in place, without a copy.
 */
#include <stdlib.h>
#include <string.h>

#include "module.h"

/* Implements the Python type for incremental compression, whose compress() and flush() share one
   pattern: take the object's lock, refuse if already flushed, collect output in a qx_outbuf and
   turn it into bytes. The form fixed in compressor_init picks the route. A single frame runs
   through single_step and keeps its state in the library stream, while framed input passes through
   framed_step, which gathers it in pending, and framed_end, which empties it. Nothing is accepted
   after flush(), so each object compresses one sequence of data. */
typedef struct {
  PyObject_HEAD
  PyThread_type_lock lock; /* held while the library works on this object */
  int flushed;
  int framed;
  /* The resolved thread count, not the argument: a request of 0 is stored here as the number
     qx_resolve_threads gave. */
  int threads;
  qx_plan plan;
  QARN_CStream* stream; /* single frame */
  qx_streams streams;   /* framed: one per thread */
  uint8_t* pending;     /* framed: input of frames not yet compressed */
  /* In framed form this is below batch whenever framed_step has succeeded, so framed_end never has
     more than `threads` frames to compress. */
  size_t pending_len;
  size_t batch; /* threads * frame size */
} Compressor;

/* Also runs for objects whose init failed or never ran; their untouched fields are still zero from
   allocation. The lock isn't taken, because no method can be running once the last reference is
   gone. */
static void compressor_dealloc(Compressor* self) {
  QARN_freeCStream(self->stream);
  qx_streams_free(&self->streams);
  free(self->pending);
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

static int compressor_init(Compressor* self, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"level", "checksum", "threads", "framed", "content_size", NULL};
  int level = 3, checksum = 1, threads = 1, content_size = 1;
  PyObject* framed = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ipi$Op:QarnCompressor", keywords, &level,
                                   &checksum, &threads, &framed, &content_size)) {
    return -1;
  }
  /* Python code may call __init__ again on a live object. A non-null lock marks one already set
     up, whose stream and gathered input would otherwise be overwritten. */
  if (self->lock) {
    PyErr_SetString(PyExc_RuntimeError, "QarnCompressor is already initialised");
    return -1;
  }
  int resolved;
  if (qx_check_level(level) < 0 || qx_resolve_threads(threads, &resolved) < 0) return -1;
  /* The default follows the argument, not the resolved count, so threads=0 selects the framed form
     even on a machine with one processor. PyObject_IsTrue gives -1 with an exception set when the
     truth test itself fails. */
  self->framed = framed == Py_None ? threads != 1 : PyObject_IsTrue(framed);
  if (self->framed < 0) return -1;
  if (!self->framed && threads != 1) {
    PyErr_SetString(PyExc_ValueError, "a single frame is compressed on one thread");
    return -1;
  }
  self->lock = PyThread_allocate_lock();
  if (!self->lock) {
    PyErr_NoMemory();
    return -1;
  }
  self->threads = resolved;
  self->plan = qx_plan_for_level(level, checksum, content_size);
  if (self->framed) {
    self->batch = self->plan.frame_size * (size_t)resolved;
    return 0;
  }
  QARN_parameters params = QARN_getParams(level, 0, 0);
  params.fParams.checksumFlag = checksum ? 1 : 0;
  /* The total length is unknown when the frame's header is written, so content_size has no effect
     on this form. */
  params.fParams.contentSizeFlag = 0;
  self->stream = QARN_createCStream();
  if (!self->stream) {
    PyErr_NoMemory();
    return -1;
  }
  size_t r = QARN_initCStream_advanced(self->stream, NULL, 0, params, 0);
  if (QARN_isError(r)) {
    qx_raise(r);
    return -1;
  }
  return 0;
}

/* Single frame: feeds src through the stream (ending the frame when
 * `end`). */
static int single_step(Compressor* self, const uint8_t* src, size_t size, int end,
                       qx_outbuf* out) {
  StreamInput in = {src, size, 0};
  for (;;) {
    /* Each library call gets at least QARN_CStreamOutSize() bytes of room. The output view is
       rebuilt on every pass because growing the buffer may move it. */
    if (out->capacity - out->pos < QARN_CStreamOutSize() &&
        qx_outbuf_reserve(out, out->pos + QARN_CStreamOutSize()) < 0) {
      return -1;
    }
    StreamOutput o = {qx_outbuf_data(out), out->capacity, out->pos};
    size_t r;
    /* Other Python threads run meanwhile; the object's lock, held by the caller, keeps them off
       this stream. */
    Py_BEGIN_ALLOW_THREADS
    if (end) {
      r = QARN_endStream(self->stream, &o);
    } else {
      r = QARN_compressStream(self->stream, &o, &in);
    }
    Py_END_ALLOW_THREADS
    out->pos = o.pos;
    if (QARN_isError(r)) {
      qx_raise(r);
      return -1;
    }
    /* When ending, a non-zero result means bytes are still to be written, so the loop goes on
       until 0. Otherwise it stops once the input is consumed, though the stream may still hold
       data that comes out in a later call. */
    if (end ? r == 0 : in.pos == in.size) return 0;
  }
}

/* Framed: compresses `count` whole frames from src. */
static int framed_whole(Compressor* self, const uint8_t* src, size_t count, qx_outbuf* out) {
  size_t* sizes = PyMem_Malloc((count ? count : 1) * sizeof *sizes);
  if (!sizes) {
    PyErr_NoMemory();
    return -1;
  }
  for (size_t i = 0; i < count; ++i) sizes[i] = self->plan.frame_size;
  int r = qx_compress_frames(&self->plan, src, sizes, count, self->threads, &self->streams, out);
  PyMem_Free(sizes);
  return r;
}

static int framed_step(Compressor* self, const uint8_t* src, size_t size, qx_outbuf* out) {
  const size_t fs = self->plan.frame_size;
  while (size > 0) {
    /* With 4 threads, frame size F and nothing gathered, an input of 6.5F has 6 frames compressed
       in place and 0.5F gathered. A following 10F first tops up the batch with 3.5F, then the
       remaining 6.5F goes the same way. */
    if (self->pending_len == 0 && size >= self->batch) {
      size_t count = size / fs;
      if (framed_whole(self, src, count, out) < 0) return -1;
      src += count * fs;
      size -= count * fs;
      continue;
    }
    if (!self->pending) {
      /* Allocated only when input must be gathered, then reused for every batch until dealloc. */
      self->pending = malloc(self->batch);
      if (!self->pending) {
        PyErr_NoMemory();
        return -1;
      }
    }
    size_t n = self->batch - self->pending_len;
    if (n > size) n = size;
    memcpy(self->pending + self->pending_len, src, n);
    self->pending_len += n;
    src += n;
    size -= n;
    if (self->pending_len == self->batch) {
      if (framed_whole(self, self->pending, self->threads, out) < 0) return -1;
      self->pending_len = 0;
    }
  }
  return 0;
}

static int framed_end(Compressor* self, qx_outbuf* out) {
  const size_t fs = self->plan.frame_size;
  /* The extra one is the last frame, which may be empty: 2.5F gathered gives sizes F, F and 0.5F,
     while exactly 2F gives F, F and 0. With no input at all, one empty frame is written. */
  size_t count = self->pending_len / fs + 1;
  size_t* sizes = PyMem_Malloc(count * sizeof *sizes);
  if (!sizes) {
    PyErr_NoMemory();
    return -1;
  }
  for (size_t i = 0; i + 1 < count; ++i) sizes[i] = fs;
  sizes[count - 1] = self->pending_len % fs;
  /* Stands in for the input when nothing was ever gathered, so src is not null even though its
     single frame has length 0. */
  static const uint8_t nothing[1] = {0};
  const uint8_t* src = self->pending ? self->pending : nothing;
  int r = qx_compress_frames(&self->plan, src, sizes, count, self->threads, &self->streams, out);
  PyMem_Free(sizes);
  self->pending_len = 0;
  return r;
}

static PyObject* compressor_compress(Compressor* self, PyObject* args) {
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*:compress", &data)) return NULL;
  PyObject* result = NULL;
  qx_lock(self->lock);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
  } else {
    qx_outbuf out;
    /* Only a starting size, as single_step grows the buffer when needed: 10000 input bytes start
       with 6024. */
    size_t guess = self->framed ? 0 : (size_t)data.len / 2 + 1024;
    if (qx_outbuf_init(&out, guess) == 0) {
      int r = self->framed ? framed_step(self, data.buf, (size_t)data.len, &out)
                           : single_step(self, data.buf, (size_t)data.len, 0, &out);
      if (r == 0) {
        result = qx_outbuf_finish(&out);
      } else {
        qx_outbuf_abandon(&out);
      }
    }
  }
  PyThread_release_lock(self->lock);
  PyBuffer_Release(&data);
  return result;
}

static PyObject* compressor_flush(Compressor* self, PyObject* unused) {
  (void)unused;
  PyObject* result = NULL;
  qx_lock(self->lock);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Repeated call to flush()");
  } else {
    /* Set before the work, so a flush that fails can't be repeated and compress() is refused
       afterwards too. */
    self->flushed = 1;
    qx_outbuf out;
    if (qx_outbuf_init(&out, self->framed ? 0 : QARN_CStreamOutSize()) == 0) {
      int r = self->framed ? framed_end(self, &out) : single_step(self, NULL, 0, 1, &out);
      if (r == 0) {
        result = qx_outbuf_finish(&out);
      } else {
        qx_outbuf_abandon(&out);
      }
    }
  }
  PyThread_release_lock(self->lock);
  return result;
}

static PyMethodDef compressor_methods[] = {
    {"compress", (PyCFunction)compressor_compress, METH_VARARGS,
     "compress(data) -> bytes\n\nCompresses data, returning the compressed bytes ready so far\n"
     "(possibly none)."},
    {"flush", (PyCFunction)compressor_flush, METH_NOARGS,
     "flush() -> bytes\n\nEnds the data: returns the rest of the compressed bytes. The\n"
     "compressor cannot be used afterwards."},
    {NULL, NULL, 0, NULL}};

/* PyType_GenericNew zero-fills the object, which the lock test in init and the cleanup in dealloc
   depend on. Subclassing is allowed, which is why dealloc frees through the actual type's tp_free. */
PyTypeObject qx_CompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "qarn.QarnCompressor",
    .tp_basicsize = sizeof(Compressor),
    .tp_dealloc = (destructor)compressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "QarnCompressor(level=3, checksum=True, threads=1, *, framed=None,\n"
              "               content_size=True)\n\n"
              "Compresses data incrementally. One frame by default; with threads != 1\n"
              "(0: every processor), or framed=True, the mulvex container of size\n"
              "frames and frames, the same bytes as compress(data, threads=T).\n"
              "content_size=True (the default, as mulvex writes) records each frame's size in its\n"
              "header (framed only).",
    .tp_methods = compressor_methods,
    .tp_init = (initproc)compressor_init,
    .tp_new = PyType_GenericNew,
};
