/*
 * decompressor.c - QarnDecompressor, the incremental decompressor.
 *
 * Like lzma.LZMADecompressor it decodes one stream: here one Qarn frame,
 * with any skippable frames (size frames) in front of it. When that frame
 * has ended, eof is set and the bytes after it are unused_data, where the
 * next decompressor starts. Input not yet used is kept inside the object,
 * so decompress(data, max_length) may be called again with b"" to take the
 * rest of the output.
 *
 * To tell the end of a Qarn frame from the end of a skippable frame (the
 * library reports both alike), the first four bytes of every frame, its
 * magic number, are looked at before the frame is handed to the library.
 */
#include <stdlib.h>
#include <string.h>

#include "module.h"

typedef struct {
  PyObject_HEAD
  PyThread_type_lock lock;
  QARN_DStream* stream;
  size_t error; /* sticky: the first error result */
  int eof;
  int needs_input;
  int at_boundary; /* the next input byte starts a frame */
  int in_qarn;     /* the frame being decoded is a Qarn frame */
  PyObject* unused_data;
  uint8_t* kept; /* input received but not yet used */
  size_t kept_len;
  size_t kept_cap;
} Decompressor;

static void decompressor_dealloc(Decompressor* self) {
  QARN_freeDStream(self->stream);
  free(self->kept);
  Py_XDECREF(self->unused_data);
  if (self->lock) PyThread_free_lock(self->lock);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

static int decompressor_init(Decompressor* self, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":QarnDecompressor", keywords)) return -1;
  if (self->lock) {
    PyErr_SetString(PyExc_RuntimeError, "QarnDecompressor is already initialised");
    return -1;
  }
  self->lock = PyThread_allocate_lock();
  self->stream = QARN_createDStream();
  self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
  if (!self->lock || !self->stream || !self->unused_data) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
  }
  size_t r = QARN_initDStream(self->stream);
  if (QARN_isError(r)) {
    qx_raise(r);
    return -1;
  }
  self->needs_input = 1;
  self->at_boundary = 1;
  return 0;
}

static uint32_t load32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Keeps src[0..size) as the input not yet used. */
static int keep(Decompressor* self, const uint8_t* src, size_t size) {
  if (size > self->kept_cap) {
    uint8_t* grown = malloc(size);
    if (!grown) {
      PyErr_NoMemory();
      return -1;
    }
    free(self->kept);
    self->kept = grown;
    self->kept_cap = size;
  }
  if (size) memmove(self->kept, src, size);
  self->kept_len = size;
  return 0;
}

/* Decodes from in into out until the frame ends, the input is used up, or
 * out holds `limit` bytes (limit < 0: no limit). 0, or -1 with an
 * exception set. */
static int run(Decompressor* self, StreamInput* in, qx_outbuf* out, Py_ssize_t limit) {
  for (;;) {
    if (self->at_boundary) {
      size_t avail = in->size - in->pos;
      if (avail < 4) return 0; /* the magic is not there yet */
      uint32_t magic = load32((const uint8_t*)in->src + in->pos);
      self->in_qarn = (magic & 0xFFFFFFF0u) != QX_SIZE_FRAME_MAGIC;
      self->at_boundary = 0;
    }
    if (out->pos == out->capacity) {
      if (limit >= 0 && out->pos >= (size_t)limit) return 0;
      size_t want = out->capacity * 2 < 65536 ? 65536 : out->capacity * 2;
      if (limit >= 0 && want > (size_t)limit) want = (size_t)limit;
      if (qx_outbuf_reserve(out, want) < 0) return -1;
      if (limit >= 0 && out->capacity > (size_t)limit) out->capacity = (size_t)limit;
    }
    StreamOutput o = {qx_outbuf_data(out), out->capacity, out->pos};
    size_t r;
    Py_BEGIN_ALLOW_THREADS r = QARN_decompressStream(self->stream, &o, in);
    Py_END_ALLOW_THREADS
    out->pos = o.pos;
    if (QARN_isError(r)) {
      self->error = r;
      qx_raise(r);
      return -1;
    }
    if (r == 0) {
      self->at_boundary = 1;
      if (self->in_qarn) {
        self->eof = 1;
        return 0;
      }
      continue;
    }
    if (r >= 2 && in->pos == in->size && o.pos < o.size) return 0; /* wants input */
  }
}

static PyObject* decompressor_decompress(Decompressor* self, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"data", "max_length", NULL};
  Py_buffer data;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", keywords, &data,
                                   &max_length)) {
    return NULL;
  }
  PyObject* result = NULL;
  qx_lock(self->lock);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "Already at end of stream");
    goto done;
  }
  if (self->error) {
    qx_raise(self->error);
    goto done;
  }
  /* The input: what was kept, then data; data alone is used in place. */
  const uint8_t* src = data.buf;
  size_t size = (size_t)data.len;
  if (self->kept_len) {
    size_t total = self->kept_len + size;
    if (total > self->kept_cap) {
      uint8_t* grown = realloc(self->kept, total);
      if (!grown) {
        PyErr_NoMemory();
        goto done;
      }
      self->kept = grown;
      self->kept_cap = total;
    }
    memcpy(self->kept + self->kept_len, data.buf, (size_t)data.len);
    self->kept_len = total;
    src = self->kept;
    size = total;
  }
  StreamInput in = {src, size, 0};
  qx_outbuf out;
  size_t first = max_length < 0 ? size * 4 : (size_t)max_length;
  if (first > 1 << 20) first = 1 << 20;
  if (qx_outbuf_init(&out, first) < 0) goto done;
  if (max_length >= 0 && out.capacity > (size_t)max_length) out.capacity = (size_t)max_length;
  if (run(self, &in, &out, max_length) < 0) {
    qx_outbuf_abandon(&out);
    goto done;
  }
  size_t rest = in.size - in.pos;
  if (self->eof) {
    PyObject* unused = PyBytes_FromStringAndSize((const char*)src + in.pos, (Py_ssize_t)rest);
    if (!unused) {
      qx_outbuf_abandon(&out);
      goto done;
    }
    Py_SETREF(self->unused_data, unused);
    self->kept_len = 0;
    self->needs_input = 0;
  } else {
    if (keep(self, src + in.pos, rest) < 0) {
      qx_outbuf_abandon(&out);
      goto done;
    }
    /* Output may still wait when the room was filled; the bytes kept at a
     * boundary (fewer than a magic number) cannot be used without more. */
    int full = out.pos == out.capacity && max_length >= 0;
    self->needs_input = !full && (rest == 0 || self->at_boundary);
  }
  out.capacity = PyBytes_GET_SIZE(out.bytes);
  result = qx_outbuf_finish(&out);
done:
  PyThread_release_lock(self->lock);
  PyBuffer_Release(&data);
  return result;
}

static PyObject* get_eof(Decompressor* self, void* unused) {
  (void)unused;
  return PyBool_FromLong(self->eof);
}

static PyObject* get_needs_input(Decompressor* self, void* unused) {
  (void)unused;
  return PyBool_FromLong(self->needs_input);
}

static PyObject* get_unused_data(Decompressor* self, void* unused) {
  (void)unused;
  return Py_NewRef(self->unused_data);
}

static PyObject* get_at_boundary(Decompressor* self, void* unused) {
  (void)unused;
  return PyBool_FromLong(!self->eof && self->at_boundary && self->kept_len == 0);
}

static PyGetSetDef decompressor_getset[] = {
    {"eof", (getter)get_eof, NULL, "True once the end of the Qarn frame was reached.", NULL},
    {"needs_input", (getter)get_needs_input, NULL,
     "False when decompress() can give more output before it needs more input.", NULL},
    {"unused_data", (getter)get_unused_data, NULL,
     "The bytes found after the end of the frame (valid once eof is True).", NULL},
    {"at_boundary", (getter)get_at_boundary, NULL,
     "True when every input given so far made up complete frames (only\n"
     "skippable ones, or none), so the input may end here.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyMethodDef decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))decompressor_decompress,
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\n"
     "Decodes data, returning at most max_length bytes when max_length >= 0.\n"
     "Input not used yet is kept for the next call."},
    {NULL, NULL, 0, NULL}};

PyTypeObject qx_DecompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "qarn.QarnDecompressor",
    .tp_basicsize = sizeof(Decompressor),
    .tp_dealloc = (destructor)decompressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "QarnDecompressor()\n\n"
              "Decodes one Qarn frame incrementally, passing over the skippable frames\n"
              "in front of it; the bytes after the frame become unused_data.",
    .tp_methods = decompressor_methods,
    .tp_getset = decompressor_getset,
    .tp_init = (initproc)decompressor_init,
    .tp_new = PyType_GenericNew,
};
