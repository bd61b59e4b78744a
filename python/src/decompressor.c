/*
 * decompressor.c - QarnDecompressor, the incremental decompressor.
 *
 * By default it decodes a whole Qarn stream: every frame, passing over the
 * skippable ones (size frames), as qarn.decompress() and mulvex -d do, so
 * the loop `while not d.eof: out += d.decompress(f.read(n))` gets every
 * frame of a file. A Qarn stream has no end marker: its end is the end of
 * the input, which the caller tells by a call with no data while
 * needs_input is True. That call sets eof when the input ended on a frame
 * boundary and raises QarnError otherwise (the input ends inside a frame,
 * or holds nothing at all). Bytes at a frame boundary that start no frame
 * are refused as qarn.decompress() refuses them; unused_data stays empty.
 *
 * With single_frame=True it decodes one Qarn frame, with the skippable
 * frames in front of it, as lzma.LZMADecompressor decodes one stream: eof
 * is set when that frame has ended and the bytes after it are unused_data,
 * where the next decompressor starts.
 *
 * Input not yet used is kept inside the object, so decompress(data,
 * max_length) may be called again with b"" to take the rest of the output
 * (needs_input is False while such output waits).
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
  int single_frame;    /* stop after the first Qarn frame */
  size_t frames_ended; /* frames (Qarn or skippable) decoded whole */
  uint8_t head[12];    /* the first bytes of the frame being decoded */
  size_t head_len;
  int announced; /* the last frame was a size frame announcing a frame */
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
  static char* keywords[] = {"single_frame", NULL};
  int single_frame = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:QarnDecompressor", keywords, &single_frame)) {
    return -1;
  }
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
  self->single_frame = single_frame;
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

/* Raises QarnError for `code` and makes it sticky. Returns -1. */
static int fail_with(Decompressor* self, QARN_ErrorCode code) {
  self->error = qx_error_result(code);
  qx_raise(self->error);
  return -1;
}

/* True when p[0..n) (n < 4) could begin a frame's magic number. */
static int magic_prefix(const uint8_t* p, size_t n) {
  static const uint8_t qarn_magic[4] = {0x51, 0x52, 0x4E, 0xB5};
  static const uint8_t skip_magic[4] = {0x50, 0x2A, 0x4D, 0x18};
  if (memcmp(p, qarn_magic, n) == 0) return 1;
  if (n == 0) return 1;
  return (p[0] & 0xF0u) == 0x50 && memcmp(p + 1, skip_magic + 1, n - 1) == 0;
}

/* Decodes from in into out until the frame ends (single_frame), the input
 * is used up, or out holds `limit` bytes (limit < 0: no limit). 0, or -1
 * with an exception set. */
static int run(Decompressor* self, StreamInput* in, qx_outbuf* out, Py_ssize_t limit) {
  for (;;) {
    if (self->at_boundary) {
      size_t avail = in->size - in->pos;
      if (avail < 4) return 0; /* the magic is not there yet */
      uint32_t magic = load32((const uint8_t*)in->src + in->pos);
      int skippable = (magic & 0xFFFFFFF0u) == QX_SIZE_FRAME_MAGIC;
      /* Between frames of a whole stream, anything but a frame is foreign
       * data (the library names it), as in qarn.decompress(). */
      self->in_qarn = !skippable;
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
    const size_t before = in->pos;
    Py_BEGIN_ALLOW_THREADS r = QARN_decompressStream(self->stream, &o, in);
    Py_END_ALLOW_THREADS
    out->pos = o.pos;
    if (QARN_isError(r)) {
      self->error = r;
      qx_raise(r);
      return -1;
    }
    size_t take = in->pos - before;
    if (take > sizeof self->head - self->head_len) take = sizeof self->head - self->head_len;
    memcpy(self->head + self->head_len, (const uint8_t*)in->src + before, take);
    self->head_len += take;
    if (r == 0) {
      /* A size frame recording a length announces a frame: the input
       * cannot end right after it (mulvex fails such a file too). */
      const size_t recorded = QARN_readSizeFrame(self->head, self->head_len);
      self->announced = !self->in_qarn && !QARN_isError(recorded) && recorded != 0;
      self->head_len = 0;
      self->at_boundary = 1;
      ++self->frames_ended;
      if (self->in_qarn && self->single_frame) {
        self->eof = 1;
        return 0;
      }
      continue;
    }
    if (r >= 2 && in->pos == in->size && o.pos < o.size) return 0; /* wants input */
  }
}

/* A whole stream's end of input (a call with no data while needs_input):
 * eof when the input ended on a frame boundary after at least one frame,
 * otherwise QarnError. 0, or -1 with the exception set. */
static int end_of_input(Decompressor* self) {
  if (!self->at_boundary || self->announced) return fail_with(self, QARN_error_srcIncomplete);
  if (self->kept_len) {
    return fail_with(self, magic_prefix(self->kept, self->kept_len) ? QARN_error_srcIncomplete
                                                                    : QARN_error_prefixUnknown);
  }
  if (self->frames_ended == 0) return fail_with(self, QARN_error_prefixUnknown);
  self->eof = 1;
  self->needs_input = 0;
  return 0;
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
  if (data.len == 0 && !self->single_frame && self->needs_input) {
    if (end_of_input(self) == 0) result = PyBytes_FromStringAndSize(NULL, 0);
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
  return PyBool_FromLong(!self->eof && self->at_boundary && self->kept_len == 0 &&
                         !self->announced);
}

static PyGetSetDef decompressor_getset[] = {
    {"eof", (getter)get_eof, NULL,
     "True once the end of the stream was reached: after a call with no data\n"
     "at a frame boundary (or, with single_frame, once the frame has ended).",
     NULL},
    {"needs_input", (getter)get_needs_input, NULL,
     "False when decompress() can give more output before it needs more input.", NULL},
    {"unused_data", (getter)get_unused_data, NULL,
     "With single_frame, the bytes found after the end of the frame (valid\n"
     "once eof is True); a whole stream has none.",
     NULL},
    {"at_boundary", (getter)get_at_boundary, NULL,
     "True when every input given so far made up complete frames (only\n"
     "skippable ones, or none), so the input may end here: not after a size\n"
     "frame, which announces a frame.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyMethodDef decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))decompressor_decompress,
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\n"
     "Decodes data, returning at most max_length bytes when max_length >= 0.\n"
     "Input not used yet is kept for the next call. Decoding a whole stream,\n"
     "a call with no data while needs_input is True ends the input: eof is\n"
     "set if it ended on a frame boundary, QarnError raised otherwise."},
    {NULL, NULL, 0, NULL}};

PyTypeObject qx_DecompressorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "qarn.QarnDecompressor",
    .tp_basicsize = sizeof(Decompressor),
    .tp_dealloc = (destructor)decompressor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc =
        "QarnDecompressor(*, single_frame=False)\n\n"
        "Decodes a Qarn stream incrementally: every frame, passing over skippable\n"
        "frames. The stream ends with the input: a call with no data while\n"
        "needs_input is True sets eof, or raises QarnError when the input ends\n"
        "inside a frame or held no frame. With single_frame=True it stops after\n"
        "the first Qarn frame, sets eof there, and the bytes after the frame\n"
        "become unused_data.",
    .tp_methods = decompressor_methods,
    .tp_getset = decompressor_getset,
    .tp_init = (initproc)decompressor_init,
    .tp_new = PyType_GenericNew,
};
