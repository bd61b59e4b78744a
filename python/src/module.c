/*
 * module.c - the _qarn extension: the one-shot functions compress() and
 * decompress(), the shared helpers, and the module itself.
 *
 * The GIL is released around every call into the library, so Python
 * threads compress and decompress in parallel. Objects that keep library
 * state (compressors, decompressors) carry a lock of their own instead.
 */
#include "module.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Turns Python buffers into library calls and library results into bytes objects or QarnError.
   Output goes into a qx_outbuf that is sized first, filled through a raw pointer with the GIL
   released, then either finished into a bytes result or abandoned. Compression picks a single
   frame or the container by the thread argument; decompression first bounds the decoded size, then
   decodes in one call or streams into a growing buffer. The exception type is the shared global
   here, set during import, so qx_raise works only after that. */
PyObject* qx_QarnError = NULL;

/* Large results are written once, front to back, right after they are
 * allocated: asking for huge pages spares the kernel a fault per 4 KiB,
 * which costs as much as a third of decoding time on a fresh buffer. */
#define QX_HUGE_PAGE ((uintptr_t)2 << 20)

/* Rounds the start up and the end down to 2 MiB, so the advice covers only huge pages lying wholly
   inside the buffer. An 8 MiB buffer that begins 32 bytes past a boundary gives begin at the next
   boundary and end at the fourth, which is three huge pages. The result of madvise is ignored
   because a refusal costs speed, not correctness. */
static void advise_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < 4 * QX_HUGE_PAGE) return;
  uintptr_t begin = ((uintptr_t)data + QX_HUGE_PAGE - 1) & ~(QX_HUGE_PAGE - 1);
  uintptr_t end = ((uintptr_t)data + size) & ~(QX_HUGE_PAGE - 1);
  if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

/* Builds the exception instance by hand rather than with PyErr_SetString, because the numeric code
   has to be attached as an attribute before the error is raised. */
PyObject* qx_raise(size_t result) {
  PyObject* name = PyUnicode_FromString(QARN_getErrorName(result));
  if (!name) return NULL;
  PyObject* error = PyObject_CallOneArg(qx_QarnError, name);
  Py_DECREF(name);
  if (!error) return NULL;
  PyObject* code = PyLong_FromLong((long)QARN_getErrorCode(result));
  /* If the integer can't be made, PyErr_SetObject below replaces that error, so the caller still
     gets a QarnError, only without its code attribute. */
  if (code) {
    PyObject_SetAttrString(error, "code", code);
    Py_DECREF(code);
  }
  PyErr_SetObject(qx_QarnError, error);
  Py_DECREF(error);
  return NULL;
}

int qx_check_level(int level) {
  if (level < QARN_minCLevel() || level > QARN_maxCLevel()) {
    PyErr_Format(PyExc_ValueError, "level must be between %d and %d, not %d", QARN_minCLevel(),
                 QARN_maxCLevel(), level);
    return -1;
  }
  return 0;
}

/* Leaves *resolved untouched on failure, so callers must test the return value before using it. */
int qx_resolve_threads(int threads, int* resolved) {
  if (threads < 0) {
    PyErr_Format(PyExc_ValueError, "threads must be 0 (every processor) or more, not %d", threads);
    return -1;
  }
  *resolved = threads == 0 ? qx_cpu_count() : threads;
  return 0;
}

/* The bytes start uninitialised, and only the first pos of them ever count as output. The capacity
   check comes first because the cast to Py_ssize_t would turn a larger value negative. */
int qx_outbuf_init(qx_outbuf* out, size_t capacity) {
  if (capacity > (size_t)PY_SSIZE_T_MAX) {
    PyErr_NoMemory();
    return -1;
  }
  out->bytes = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity);
  out->pos = 0;
  out->capacity = capacity;
  if (!out->bytes) return -1;
  advise_huge_pages(PyBytes_AS_STRING(out->bytes), capacity);
  return 0;
}

/* Doubling keeps the copying linear over many small appends, and the floor spares tiny buffers
   several early moves: capacity 1000 with needed 1500 doubles to 2000 and is then raised to 32768.
   The bytes object may move, so a pointer from qx_outbuf_data is stale after a call that grows. */
int qx_outbuf_reserve(qx_outbuf* out, size_t needed) {
  if (needed <= out->capacity) return 0;
  size_t grown = out->capacity * 2;
  if (grown < needed) grown = needed;
  if (grown < 32768) grown = 32768;
  if (grown > (size_t)PY_SSIZE_T_MAX) {
    PyErr_NoMemory();
    return -1;
  }
  /* On failure _PyBytes_Resize frees the object, sets out->bytes to NULL and raises MemoryError;
     qx_outbuf_abandon may still be called afterwards. */
  if (_PyBytes_Resize(&out->bytes, (Py_ssize_t)grown) < 0) return -1;
  out->capacity = grown;
  return 0;
}

/* Skips the resize when the buffer is exactly full. Ownership passes to the caller and bytes
   becomes NULL, so a later abandon does nothing. */
PyObject* qx_outbuf_finish(qx_outbuf* out) {
  if (out->pos != out->capacity && _PyBytes_Resize(&out->bytes, (Py_ssize_t)out->pos) < 0) {
    return NULL;
  }
  PyObject* result = out->bytes;
  out->bytes = NULL;
  return result;
}

void qx_outbuf_abandon(qx_outbuf* out) { Py_CLEAR(out->bytes); }

/* Tries without blocking first, which keeps the GIL in the uncontended case. Waiting with the GIL
   held could deadlock, since the thread holding the lock may need the GIL before it can release
   it. */
void qx_lock(PyThread_type_lock lock) {
  if (!PyThread_acquire_lock(lock, 0)) {
    Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock, 1);
    Py_END_ALLOW_THREADS
  }
}

/* Each job compresses into its own worst-case buffer, since its final position is unknown until
   the frames before it are done; the results are then copied into out in input order. Output is
   appended at out->pos, so out may already hold earlier frames. */
int qx_compress_frames(const qx_plan* plan, const uint8_t* src, const size_t* frame_sizes,
                       size_t count, int threads, qx_streams* streams, qx_outbuf* out) {
  /* Zeroed memory leaves every dst NULL, so the cleanup loop can free all of them even when
     allocation stopped halfway. */
  qx_job* jobs = PyMem_Calloc(count ? count : 1, sizeof *jobs);
  if (!jobs) {
    PyErr_NoMemory();
    return -1;
  }
  int status = 0;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    jobs[i].src = src + offset;
    jobs[i].size = frame_sizes[i];
    jobs[i].capacity = QARN_compressBound(frame_sizes[i]);
    offset += frame_sizes[i];
  }
  size_t r = 0;
  Py_BEGIN_ALLOW_THREADS
  for (size_t i = 0; i < count && !QARN_isError(r); ++i) {
    /* Plain malloc, because the PyMem functions may not be called without the GIL. */
    jobs[i].dst = malloc(jobs[i].capacity ? jobs[i].capacity : 1);
    if (!jobs[i].dst) r = qx_error_result(QARN_error_memory);
  }
  if (!QARN_isError(r)) r = qx_compress_jobs(plan, jobs, count, threads, streams);
  Py_END_ALLOW_THREADS
  if (QARN_isError(r)) {
    qx_raise(r);
    status = -1;
  } else {
    size_t total = out->pos;
    for (size_t i = 0; i < count; ++i) total += QX_SIZE_FRAME_BYTES + jobs[i].result;
    status = qx_outbuf_reserve(out, total);
    for (size_t i = 0; i < count && status == 0; ++i) {
      /* The size frame stores the length in four bytes. */
      if (jobs[i].result > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "frame too large for its size frame");
        status = -1;
        break;
      }
      uint8_t* at = qx_outbuf_data(out) + out->pos;
      qx_write_size_frame(at, (uint32_t)jobs[i].result);
      memcpy(at + QX_SIZE_FRAME_BYTES, jobs[i].dst, jobs[i].result);
      out->pos += QX_SIZE_FRAME_BYTES + jobs[i].result;
    }
  }
  for (size_t i = 0; i < count; ++i) free(jobs[i].dst);
  PyMem_Free(jobs);
  return status;
}

/* ---- compress() ----------------------------------------------------------- */

/* The container form of src: full frames, then the rest (maybe empty). */
static PyObject* compress_container(const qx_plan* plan, const uint8_t* src, size_t size,
                                    int threads) {
  /* The library's container, written straight into the result: room for
   * the bound, cut to the size made. */
  size_t bound = QARN_containerBound(size, plan->params);
  if (QARN_isError(bound)) return qx_raise(bound);
  qx_outbuf out;
  if (qx_outbuf_init(&out, bound) < 0) return NULL;
  uint8_t* dst = qx_outbuf_data(&out);
  size_t r;
  Py_BEGIN_ALLOW_THREADS r =
      QARN_compressContainer_advanced(dst, bound, src, size, plan->params, (unsigned)threads);
  Py_END_ALLOW_THREADS
  if (QARN_isError(r)) {
    qx_outbuf_abandon(&out);
    return qx_raise(r);
  }
  out.pos = r;
  return qx_outbuf_finish(&out);
}

/* One frame of the whole input, as QARN_compress makes it. */
static PyObject* compress_single(const uint8_t* src, size_t size, int level, int checksum) {
  QARN_parameters params = QARN_getParams(level, size, 0);
  params.fParams.checksumFlag = checksum ? 1 : 0;
  params.fParams.contentSizeFlag = 1;
  size_t bound = QARN_compressBound(size);
  if (QARN_isError(bound)) return qx_raise(bound);
  qx_outbuf out;
  /* With the full bound reserved up front the buffer need not grow during the call; finishing cuts
     it to the real length. */
  if (qx_outbuf_init(&out, bound) < 0) return NULL;
  size_t r;
  uint8_t* dst = qx_outbuf_data(&out);
  Py_BEGIN_ALLOW_THREADS r = QARN_compress_advanced(dst, bound, src, size, params);
  Py_END_ALLOW_THREADS
  if (QARN_isError(r)) {
    qx_outbuf_abandon(&out);
    return qx_raise(r);
  }
  out.pos = r;
  return qx_outbuf_finish(&out);
}

static PyObject* py_compress(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"data", "level", "checksum", "threads", NULL};
  Py_buffer data;
  int level = 3, checksum = 1, threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|ipi:compress", keywords, &data, &level,
                                   &checksum, &threads)) {
    return NULL;
  }
  PyObject* result = NULL;
  int resolved = 1;
  if (qx_check_level(level) == 0 && qx_resolve_threads(threads, &resolved) == 0) {
    if (threads == 1) {
      result = compress_single(data.buf, (size_t)data.len, level, checksum);
    } else {
      qx_plan plan = qx_plan_for_level(level, checksum, 1);
      result = compress_container(&plan, data.buf, (size_t)data.len, resolved);
    }
  }
  PyBuffer_Release(&data);
  return result;
}

/* ---- decompress() --------------------------------------------------------- */

/* True when the last frame of src (a whole stream, already decoded) is a
 * size frame that records a length: the frame it announces was cut off, as
 * when a file is cut right after a size frame. Walks the frame lengths. */
static int ends_with_announcement(const uint8_t* src, size_t size) {
  size_t pos = 0, last = 0;
  while (pos < size) {
    size_t n = QARN_findFrameCompressedSize(src + pos, size - pos);
    if (QARN_isError(n) || n == 0) return 0;
    last = pos;
    pos += n;
  }
  size_t recorded = QARN_readSizeFrame(src + last, size - last);
  return size - last == QX_SIZE_FRAME_BYTES && !QARN_isError(recorded) && recorded != 0;
}

/* Above this bound the output is not reserved at once unless the input is
 * large enough to make it plausible: the bound counts 128 KiB for every
 * compressed block, and a crafted input of tiny blocks would otherwise
 * reserve a thousand times its size. */
#define QX_RESERVE_FREELY ((uint64_t)1 << 30)
#define QX_RESERVE_RATIO 64

/* Streams src through a decoder into a growing result: for inputs whose
 * bound is implausibly large. */
static PyObject* decompress_streaming(const uint8_t* src, size_t size) {
  QARN_DStream* ds = QARN_createDStream();
  if (!ds) return PyErr_NoMemory();
  qx_outbuf out;
  if (qx_outbuf_init(&out, size * 4 + 65536) < 0) {
    QARN_freeDStream(ds);
    return NULL;
  }
  StreamInput in = {src, size, 0};
  size_t r = QARN_initDStream(ds);
  for (;;) {
    if (QARN_isError(r)) break;
    if (out.pos == out.capacity && qx_outbuf_reserve(&out, out.capacity * 2) < 0) {
      QARN_freeDStream(ds);
      qx_outbuf_abandon(&out);
      return NULL;
    }
    /* Rebuilt every round because growing the buffer may have moved it. */
    StreamOutput o = {qx_outbuf_data(&out), out.capacity, out.pos};
    Py_BEGIN_ALLOW_THREADS r = QARN_decompressStream(ds, &o, &in);
    Py_END_ALLOW_THREADS
    out.pos = o.pos;
    if (QARN_isError(r)) break;
    /* A return of 0 with input left means another frame follows, so the loop goes on. The next
       test also asks for free output space: with a full buffer the decoder may still hold decoded
       bytes, and the loop must grow the buffer and call again. */
    if (r == 0 && in.pos == in.size) break;           /* ends on a frame boundary */
    if (r >= 2 && in.pos == in.size && o.pos < o.size) { /* ends inside a frame */
      r = qx_error_result(QARN_error_srcIncomplete);
      break;
    }
  }
  QARN_freeDStream(ds);
  if (QARN_isError(r)) {
    qx_outbuf_abandon(&out);
    return qx_raise(r);
  }
  return qx_outbuf_finish(&out);
}

static PyObject* py_decompress(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"data", NULL};
  Py_buffer data;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:decompress", keywords, &data)) return NULL;
  const uint8_t* src = data.buf;
  size_t size = (size_t)data.len;
  if (size == 0) {
    /* No frame at all is no Qarn data (mulvex -d says so too): a file cut
     * to nothing must not read as empty content. */
    PyBuffer_Release(&data);
    return qx_raise(qx_error_result(QARN_error_prefixUnknown));
  }
  uint64_t bound;
  Py_BEGIN_ALLOW_THREADS bound = qx_decoded_bound(src, size);
  Py_END_ALLOW_THREADS
  PyObject* result = NULL;
  if (bound > QX_RESERVE_FREELY && bound / QX_RESERVE_RATIO > size) {
    result = decompress_streaming(src, size);
  } else {
    qx_outbuf out;
    if (qx_outbuf_init(&out, (size_t)bound) == 0) {
      size_t r;
      uint8_t* dst = qx_outbuf_data(&out);
      Py_BEGIN_ALLOW_THREADS r = QARN_decompress(dst, (size_t)bound, src, size);
      Py_END_ALLOW_THREADS
      if (QARN_getErrorCode(r) == QARN_error_dstTooSmall) {
        /* Only a frame recording too small a content size gets here: the
         * streaming decoder names that fault. */
        qx_outbuf_abandon(&out);
        result = decompress_streaming(src, size);
      } else if (QARN_isError(r)) {
        qx_outbuf_abandon(&out);
        qx_raise(r);
      } else {
        out.pos = r;
        result = qx_outbuf_finish(&out);
      }
    }
  }
  if (result) {
    int cut;
    Py_BEGIN_ALLOW_THREADS cut = ends_with_announcement(src, size);
    Py_END_ALLOW_THREADS if (cut) {
      Py_CLEAR(result);
      qx_raise(qx_error_result(QARN_error_srcIncomplete));
    }
  }
  PyBuffer_Release(&data);
  return result;
}

static PyObject* py_frame_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  static char* keywords[] = {"level", NULL};
  int level = 3;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:frame_size", keywords, &level)) return NULL;
  if (qx_check_level(level) < 0) return NULL;
  qx_plan plan = qx_plan_for_level(level, 1, 0);
  return PyLong_FromSize_t(plan.frame_size);
}

static PyObject* py_error_name(PyObject* self, PyObject* arg) {
  (void)self;
  long code = PyLong_AsLong(arg);
  if (code == -1 && PyErr_Occurred()) return NULL;
  /* Checked while still a long, so that a large value can't be cut to a valid code by the cast. */
  if (code <= 0 || code >= QARN_error_maxCode) {
    PyErr_Format(PyExc_ValueError, "no error code %ld", code);
    return NULL;
  }
  return PyUnicode_FromString(QARN_getErrorName(qx_error_result((QARN_ErrorCode)code)));
}

static PyMethodDef module_methods[] = {
    {"compress", (PyCFunction)(void (*)(void))py_compress, METH_VARARGS | METH_KEYWORDS,
     "compress(data, level=3, checksum=True, threads=1) -> bytes\n\n"
     "One frame with threads=1; with threads > 1 (0: every processor) the\n"
     "mulvex container, the same bytes as `mulvex -LEVEL -p THREADS -c`."},
    {"decompress", (PyCFunction)(void (*)(void))py_decompress, METH_VARARGS | METH_KEYWORDS,
     "decompress(data) -> bytes\n\nDecodes every frame of data, passing over skippable frames.\n"
     "Empty data holds no frame and is refused as not Qarn data."},
    {"frame_size", (PyCFunction)(void (*)(void))py_frame_size, METH_VARARGS | METH_KEYWORDS,
     "frame_size(level=3) -> int\n\nInput bytes per frame of the container at this level."},
    {"error_name", py_error_name, METH_O,
     "error_name(code) -> str\n\nThe library's name of an error code."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_qarn",
                                        "The Qarn codec (libqarn) for Python.", -1,
                                        module_methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__qarn(void) {
  /* The error results this module makes itself must be the library's. */
  for (int c = 1; c < QARN_error_maxCode; ++c) {
    if (QARN_getErrorCode(qx_error_result((QARN_ErrorCode)c)) != (QARN_ErrorCode)c) {
      PyErr_SetString(PyExc_ImportError, "libqarn encodes its errors differently");
      return NULL;
    }
  }
  if (PyType_Ready(&qx_CompressorType) < 0 || PyType_Ready(&qx_DecompressorType) < 0) return NULL;
  PyObject* m = PyModule_Create(&module_def);
  if (!m) return NULL;
  qx_QarnError = PyErr_NewExceptionWithDoc(
      "qarn.QarnError",
      "Damaged, truncated or foreign Qarn data, or a failure of the codec.\n"
      "str(error) and error.args[0] are the library's error name; error.code\n"
      "is its error code.",
      NULL, NULL);
  if (!qx_QarnError || PyModule_AddObjectRef(m, "QarnError", qx_QarnError) < 0 ||
      PyModule_AddObjectRef(m, "QarnCompressor", (PyObject*)&qx_CompressorType) < 0 ||
      PyModule_AddObjectRef(m, "QarnDecompressor", (PyObject*)&qx_DecompressorType) < 0 ||
      PyModule_AddStringConstant(m, "LIBRARY_VERSION", QARN_versionString()) < 0 ||
      PyModule_AddIntConstant(m, "LEVEL_MIN", QARN_minCLevel()) < 0 ||
      PyModule_AddIntConstant(m, "LEVEL_MAX", QARN_maxCLevel()) < 0 ||
      PyModule_AddIntConstant(m, "LEVEL_DEFAULT", 3) < 0 ||
      PyModule_AddIntConstant(m, "ERROR_SRC_INCOMPLETE", QARN_error_srcIncomplete) < 0 ||
      PyModule_AddIntConstant(m, "ERROR_PREFIX_UNKNOWN", QARN_error_prefixUnknown) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
