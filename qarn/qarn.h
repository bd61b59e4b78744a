/*
 * qarn.h - the public interface of the Qarn compression library.
 *
 * Qarn is a general-purpose lossless codec: LZ77 matching over a sliding
 * window followed by entropy coding. Compressed data is a sequence of
 * independent frames (docs/format.md defines them byte by byte).
 *
 * Conventions of every call:
 *  - A result of type size_t is either a value or an error code; test it
 *    with QARN_isError() and describe it with QARN_getErrorName().
 *  - No call throws, aborts or prints. Bad compressed data is reported as an
 *    error code, never by reading or writing outside the buffers given.
 *  - A stream (QARN_CStream, QARN_DStream) may be used by one thread at a
 *    time; different streams may be used concurrently without locking. The
 *    free functions that take no stream are safe from any thread.
 *  - Callers must not compare compressed bytes with stored "golden" files:
 *    the compressed form may change between versions; only the round trip
 *    is guaranteed.
 */
#ifndef QARN_H
#define QARN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QARN_BUILDING_SHARED)
#define QARN_API __attribute__((visibility("default")))
#else
#define QARN_API
#endif

/* The one place where the library's version is set. */
#define QARN_VERSION_MAJOR 0
#define QARN_VERSION_MINOR 1
#define QARN_VERSION_PATCH 0
#define QARN_QUOTE_(x) #x
#define QARN_EXPAND_AND_QUOTE_(x) QARN_QUOTE_(x)
#define QARN_VERSION_STRING                  \
  QARN_EXPAND_AND_QUOTE_(QARN_VERSION_MAJOR) \
  "." QARN_EXPAND_AND_QUOTE_(QARN_VERSION_MINOR) "." QARN_EXPAND_AND_QUOTE_(QARN_VERSION_PATCH)

/* The version string of the library actually linked. */
QARN_API const char* QARN_versionString(void);

/* ---- Levels and parameters --------------------------------------------- */

/* Match-finding strategies, from fastest to strongest. */
typedef enum {
  QARN_fast = 1,    /* one hash probe, greedy, skips through incompressible data */
  QARN_dfast = 2,   /* two hash tables (short and long matches), greedy */
  QARN_greedy = 3,  /* hash chains, first good match taken */
  QARN_lazy = 4,    /* hash chains, one step of lazy evaluation */
  QARN_lazy2 = 5,   /* hash chains, two steps of lazy evaluation */
  QARN_btlazy2 = 6, /* binary tree, two steps of lazy evaluation */
  QARN_btopt = 7,   /* binary tree, price-based optimal parsing */
  QARN_btultra = 8  /* binary tree, optimal parsing with more passes */
} QARN_strategy;

/* The seven compression settings. Each field is 32 bits wide. */
typedef struct {
  unsigned windowLog;    /* log2 of the window (largest match distance) */
  unsigned chainLog;     /* log2 of the chain or tree table size */
  unsigned hashLog;      /* log2 of the hash table size */
  unsigned searchLog;    /* log2 of the number of candidates searched */
  unsigned minMatch;     /* shortest match looked for (3 to 7) */
  unsigned targetLength; /* a match this long ends the search early */
  QARN_strategy strategy;
} QARN_compressionParameters;

/* Frame flags, each 0 or 1. */
typedef struct {
  int contentSizeFlag; /* record the uncompressed size when it is known */
  int checksumFlag;    /* append a checksum of the content to each frame */
  int noDictIDFlag;    /* never record a dictionary identifier */
} QARN_frameParameters;

/* Ten 32-bit fields: seven settings (window log first), then three flags. */
typedef struct {
  QARN_compressionParameters cParams;
  QARN_frameParameters fParams;
} QARN_parameters;

#define QARN_WINDOWLOG_MIN 10
/* Largest window log a frame may declare and the decoder accepts: a frame
 * declaring more is refused with QARN_error_windowTooLarge. */
#define QARN_WINDOWLOG_MAX 27
#define QARN_BLOCKSIZE_MAX (1 << 17) /* largest block content, 128 KiB */

/* Highest compression level; levels 19 and above use windows beyond 2^23. */
QARN_API int QARN_maxCLevel(void);
/* Lowest accepted level (1). */
QARN_API int QARN_minCLevel(void);

/* The parameters of a level (clamped to 1..QARN_maxCLevel()). A source size
 * of 0 means unknown; a known small size may shrink the tables. dictSize
 * must be 0 (dictionaries are not supported). */
QARN_API QARN_parameters QARN_getParams(int level, unsigned long long estimatedSrcSize,
                                        size_t dictSize);

/* Makes the settings consistent with each other, typically after the window
 * log was lowered: clamps every field to its valid range and shrinks tables
 * that would be larger than the window needs. srcSize 0 means unknown. */
QARN_API QARN_compressionParameters QARN_adjustCParams(QARN_compressionParameters cPar,
                                                       unsigned long long srcSize, size_t dictSize);

/* ---- Streaming records ------------------------------------------------- */

/* Input of a streaming call: the library reads src[pos..size) and advances
 * pos by what it consumed. */
typedef struct {
  const void* src;
  size_t size;
  size_t pos;
} StreamInput;

/* Output of a streaming call: the library writes into dst[pos..size) and
 * advances pos by what it produced. */
typedef struct {
  void* dst;
  size_t size;
  size_t pos;
} StreamOutput;

/* ---- Compression ------------------------------------------------------- */

typedef struct QARN_CCtx_s QARN_CCtx_s;
typedef QARN_CCtx_s QARN_CCtx;
typedef QARN_CCtx QARN_CStream;

/* Reset directives. */
typedef enum {
  QARN_reset_session_only = 1 /* drop any unfinished frame, keep the parameters */
} QARN_ResetDirective;

/* A new compression stream, or NULL when memory is short. */
QARN_API QARN_CStream* QARN_createCStream(void);
/* Releases the stream (NULL is accepted). Returns 0. */
QARN_API size_t QARN_freeCStream(QARN_CStream* zcs);

/* Starts a frame with these parameters. dict must be NULL and dictSize 0.
 * pledgedSrcSize 0 means unknown. Returns 0 or an error code (bad
 * parameters, memory). */
QARN_API size_t QARN_initCStream_advanced(QARN_CStream* zcs, const void* dict, size_t dictSize,
                                          QARN_parameters params,
                                          unsigned long long pledgedSrcSize);

/* Starts a frame at a level: the same as QARN_initCStream_advanced(zcs, NULL,
 * 0, QARN_getParams(level, 0, 0), 0), that is the level's settings (the
 * level clamped to 1..QARN_maxCLevel()), a content checksum, and no recorded
 * content size. Returns 0 or an error code (QARN_error_parameter for a NULL
 * stream, QARN_error_memory). */
QARN_API size_t QARN_initCStream(QARN_CStream* zcs, int level);

/* With QARN_reset_session_only: drops whatever is left of the current frame
 * and makes the stream ready to begin a new one with the same parameters.
 * Returns 0 or an error code. */
QARN_API size_t QARN_CCtx_reset(QARN_CCtx* cctx, QARN_ResetDirective reset);

/* Pledges the content size of the frame a stream is about to begin: after
 * an init or a reset, before the frame's first QARN_compressStream or
 * QARN_endStream. The frame header then records it when the parameters'
 * contentSizeFlag is set, and the frame fails with
 * QARN_error_contentSizeWrong should its content differ from it. The pledge
 * holds for that one frame: a reset forgets it (the stream goes back to the
 * size given at init). A stream initialised with a pledged size takes no
 * larger pledge, as its buffers are sized for that one. Returns 0, or an
 * error code: QARN_error_parameter (no stream, or a pledge above the size of
 * the init), QARN_error_stageWrong (the frame has begun, or no init). */
QARN_API size_t QARN_CCtx_setPledgedSrcSize(QARN_CCtx* cctx, unsigned long long pledgedSrcSize);

/* Consumes input in pieces of any size, writing compressed bytes as they
 * become available. Returns a hint of the input size that suits the next
 * call, or an error code. */
QARN_API size_t QARN_compressStream(QARN_CStream* zcs, StreamOutput* output, StreamInput* input);

/* Writes the rest of the frame: pending data, the last block and, when
 * enabled, the checksum. Returns 0 once the frame is complete; otherwise a
 * number above 0, at most the bytes still to come (more may follow once
 * they are out): call again with more room. Or an error code. After 0 the
 * stream starts a new frame on the next input. */
QARN_API size_t QARN_endStream(QARN_CStream* zcs, StreamOutput* output);

/* Recommended input piece size per QARN_compressStream call. */
QARN_API size_t QARN_CStreamInSize(void);
/* Output room that always holds whatever one call can produce. */
QARN_API size_t QARN_CStreamOutSize(void);

/* Room that always holds one whole frame of srcSize input bytes (header,
 * block headers, end and checksum included), whatever the data. */
QARN_API size_t QARN_compressBound(size_t srcSize);

/* ---- Decompression ----------------------------------------------------- */

typedef struct QARN_DCtx_s QARN_DCtx_s;
typedef QARN_DCtx_s QARN_DCtx;
typedef QARN_DCtx QARN_DStream;

/* A new decompression stream, or NULL when memory is short. */
QARN_API QARN_DStream* QARN_createDStream(void);
/* Releases the stream (NULL is accepted). Returns 0. */
QARN_API size_t QARN_freeDStream(QARN_DStream* zds);

/* Prepares the stream for a new frame. Returns a hint (> 0) of the input
 * size wanted, or an error code. */
QARN_API size_t QARN_initDStream(QARN_DStream* zds);

/* With QARN_reset_session_only: drops any unfinished frame; the stream then
 * expects the start of a new frame. Returns 0 or an error code. */
QARN_API size_t QARN_DCtx_reset(QARN_DCtx* dctx, QARN_ResetDirective reset);

/* Decodes input given in pieces of any size (down to one byte) into output
 * room of any size. Results:
 *   an error code   damaged or foreign data, checksum mismatch, window too
 *                   large; the stream must be reset before further use;
 *   0               a frame or a skippable frame has ended and all of its
 *                   output was delivered; the next bytes start a new frame
 *                   (if input is left, call again to decode it);
 *   1               decoded output is waiting for more output room, and
 *                   either the frame is complete or input is left: call
 *                   again (with the input not yet used, if any);
 *   2 or more       all input given was used inside an unfinished frame
 *                   and more is needed (a hint of how much). Decoded output
 *                   may be waiting too: the following calls deliver it,
 *                   and return 2 or more until the frame gets its input.
 * So a caller calls again while input is left (input.pos < input.size) or
 * the result is 1, and gives the next input otherwise. Once its last input
 * is used up and the result is not 1, that result is the verdict: 0 means
 * the data ended with a whole frame (or skippable frame) and all output was
 * delivered; 2 or more means the data ends inside a frame (truncated). No
 * further call is needed or meaningful: a call with no input at a frame
 * boundary returns 2 or more, as it waits for the next frame's header. */
QARN_API size_t QARN_decompressStream(QARN_DStream* zds, StreamOutput* output, StreamInput* input);

/* Recommended input piece size per QARN_decompressStream call. */
QARN_API size_t QARN_DStreamInSize(void);
/* Recommended output room per QARN_decompressStream call (one block). */
QARN_API size_t QARN_DStreamOutSize(void);

/* ---- Errors ------------------------------------------------------------ */

/* Every error a call can report. A result r is an error code when
 * QARN_isError(r); QARN_getErrorCode(r) then names which one. */
typedef enum {
  QARN_error_none = 0,
  QARN_error_generic = 1,      /* an internal fault of the library */
  QARN_error_prefixUnknown,    /* the bytes do not start a Qarn frame */
  QARN_error_corruption,       /* the frame is damaged */
  QARN_error_checksumWrong,    /* the content does not match its checksum */
  QARN_error_windowTooLarge,   /* the frame needs a larger window than allowed */
  QARN_error_frameUnsupported, /* the frame uses a feature this version lacks */
  QARN_error_dstTooSmall,      /* whole-buffer output room is too small */
  QARN_error_srcIncomplete,    /* whole-buffer input ends inside a frame */
  QARN_error_memory,           /* memory could not be allocated */
  QARN_error_parameter,        /* parameters out of range or inconsistent */
  QARN_error_dictionary,       /* a dictionary was given */
  QARN_error_srcTooLarge,      /* the input size cannot be handled */
  QARN_error_stageWrong,       /* a call was made out of order */
  QARN_error_contentSizeWrong, /* content differs from the pledged or declared size */
  QARN_error_maxCode           /* not an error: one past the last code */
} QARN_ErrorCode;

/* The error code of a result; QARN_error_none for any non-error value. */
QARN_API QARN_ErrorCode QARN_getErrorCode(size_t result);

/* Non-zero when the result is an error code. */
QARN_API unsigned QARN_isError(size_t result);
/* A short, plain description of any result (never NULL). */
QARN_API const char* QARN_getErrorName(size_t result);

/* ---- Whole buffers ----------------------------------------------------- */

/* Compresses src into one frame at the given level (with a checksum).
 * dstCapacity of QARN_compressBound(srcSize) always suffices. Returns the
 * compressed size or an error code. */
QARN_API size_t QARN_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                              int level);

/* As QARN_compress, with explicit parameters. */
QARN_API size_t QARN_compress_advanced(void* dst, size_t dstCapacity, const void* src,
                                       size_t srcSize, QARN_parameters params);

/* Decompresses every frame (and skips every skippable frame) of src into
 * dst. Returns the decompressed size, or an error code (including when dst
 * is too small or src ends inside a frame). */
QARN_API size_t QARN_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize);

/* ---- Whole buffers with a reused context --------------------------------
 *
 * The one-shot calls above allocate their working memory per call, sized to
 * the input (for compression: tables for the level's settings shrunk to the
 * input size, per-block arrays no larger than the input; for decompression:
 * a literal buffer no larger than the frame's recorded content size). The
 * calls below take a context instead and keep that memory from one call to
 * the next: a call allocates only what no earlier call on the context
 * needed, so one at a level already used, on an input no larger than one
 * already compressed at it, allocates nothing. A context keeps the largest
 * tables it has needed until it is freed.
 *
 * Results are byte for byte those of the one-shot calls with the same
 * arguments, whatever the context did before. A context is used by one
 * thread at a time; each thread may have its own. */

/* A new compression context, or NULL when memory is short. It is the same
 * object as a QARN_CStream and may be freed with either function. */
QARN_API QARN_CCtx* QARN_createCCtx(void);
/* Releases the context (NULL is accepted). Returns 0. */
QARN_API size_t QARN_freeCCtx(QARN_CCtx* cctx);

/* As QARN_compress (one frame with checksum and content size), using cctx.
 * Any unfinished stream frame of cctx is dropped; afterwards cctx must be
 * initialised again (QARN_initCStream_advanced) before streaming calls,
 * which otherwise report QARN_error_stageWrong. Returns the compressed size
 * or an error code (QARN_error_parameter for a NULL cctx). */
QARN_API size_t QARN_compressCCtx(QARN_CCtx* cctx, void* dst, size_t dstCapacity, const void* src,
                                  size_t srcSize, int level);

/* As QARN_compress_advanced, using cctx, with the contract of
 * QARN_compressCCtx. */
QARN_API size_t QARN_compressCCtx_advanced(QARN_CCtx* cctx, void* dst, size_t dstCapacity,
                                           const void* src, size_t srcSize,
                                           QARN_parameters params);

/* A new decompression context, or NULL when memory is short. It is the same
 * object as a QARN_DStream and may be freed with either function. */
QARN_API QARN_DCtx* QARN_createDCtx(void);
/* Releases the context (NULL is accepted). Returns 0. */
QARN_API size_t QARN_freeDCtx(QARN_DCtx* dctx);

/* As QARN_decompress, using dctx. Any unfinished stream frame of dctx is
 * dropped; afterwards dctx expects the start of a new frame, as after
 * QARN_DCtx_reset. Returns the decompressed size or an error code
 * (QARN_error_parameter for a NULL dctx). */
QARN_API size_t QARN_decompressDCtx(QARN_DCtx* dctx, void* dst, size_t dstCapacity,
                                    const void* src, size_t srcSize);

/* ---- Frames without decoding --------------------------------------------
 *
 * For tools that list or index compressed data: what a frame header says,
 * and where a frame ends, found from the header and the block headers alone
 * (docs/format.md). Nothing here decodes a block or checks a checksum, so a
 * frame these calls accept may still fail to decode. All are pure and safe
 * from any thread; none reads outside src[0..srcSize). */

/* What QARN_getFrameContentSize returns for a frame that does not record
 * its content size, and for bytes that do not start a frame header. */
#define QARN_CONTENTSIZE_UNKNOWN (0ULL - 1)
#define QARN_CONTENTSIZE_ERROR (0ULL - 2)

typedef enum {
  QARN_frame = 0,         /* a Qarn frame (magic 0xB54E5251) */
  QARN_skippableFrame = 1 /* a skippable frame (magic 0x184D2A50..0x184D2A5F) */
} QARN_frameType;

/* The header of one frame. */
typedef struct {
  QARN_frameType frameType;
  unsigned headerSize;            /* bytes before the first block header: 5, or
                                     13 with a content size; 8 for a skippable
                                     frame (magic and payload length) */
  unsigned long long contentSize; /* the recorded content size, or
                                     QARN_CONTENTSIZE_UNKNOWN; 0 for a
                                     skippable frame */
  unsigned windowLog;             /* as declared, 10..41 (the decoder takes up
                                     to QARN_WINDOWLOG_MAX); 0 if skippable */
  unsigned checksumFlag;          /* 1 when a 4-byte checksum ends the frame */
  unsigned skippableMagic;        /* skippable frames: the magic number */
  unsigned skippableSize;         /* skippable frames: the payload length */
} QARN_frameHeader;

/* Reads the frame header at the start of src into *header. Returns 0 when
 * it was read; a number above 0, the bytes the header needs, when srcSize
 * is smaller than that (nothing is written then); or an error code:
 * QARN_error_prefixUnknown when src does not start with a frame's magic
 * number, QARN_error_frameUnsupported when the reserved descriptor bit is
 * set, QARN_error_parameter for a NULL header. A window log above
 * QARN_WINDOWLOG_MAX is no error here (the decoder refuses it). */
QARN_API size_t QARN_getFrameHeader(QARN_frameHeader* header, const void* src, size_t srcSize);

/* The content size recorded in the header of the frame at the start of src:
 * the number of bytes it decodes to; 0 for a skippable frame;
 * QARN_CONTENTSIZE_UNKNOWN for a Qarn frame that does not record it (frames
 * of streams without a pledged size);
 * QARN_CONTENTSIZE_ERROR when src does not hold a whole frame header
 * (QARN_getFrameHeader tells why). */
QARN_API unsigned long long QARN_getFrameContentSize(const void* src, size_t srcSize);

/* The byte length of the frame at the start of src, found by walking its
 * block headers: header, blocks and checksum of a Qarn frame, 8 + payload
 * of a skippable frame. Returns it, or an error code:
 * QARN_error_srcIncomplete when src ends inside the frame, the errors of
 * QARN_getFrameHeader, QARN_error_corruption for a block header the
 * decoder refuses (reserved type, size over QARN_BLOCKSIZE_MAX),
 * QARN_error_frameUnsupported for an unknown block transform. */
QARN_API size_t QARN_findFrameCompressedSize(const void* src, size_t srcSize);

/* ---- The mulvex container --------------------------------------------------
 *
 * The layout the mulvex program writes, so that any tool can decode its
 * frames in parallel: a sequence of pairs of a size frame and a Qarn frame,
 * nothing else. A size frame is a 12-byte skippable frame (magic
 * 0x184D2A50, payload length 4) whose payload is the byte length of the Qarn
 * frame that follows, little-endian. The input is cut into frames of
 * 2^(window log + 2) content bytes; the last frame holds the rest, and is
 * empty when the input length is a multiple of the frame size (so an empty
 * input gives one pair). The whole container is a valid Qarn stream:
 * QARN_decompress and the streaming decoder read it as any other. */

#define QARN_SIZEFRAME_MAGIC 0x184D2A50
#define QARN_SIZEFRAME_SIZE 12

/* The parameters of the mulvex program at a level (clamped to
 * 1..QARN_maxCLevel()), without options: those of QARN_getParams(level, 0,
 * 0) with the window log capped at 23 up to level 19 (the program's limit
 * without --ultra, which levels 20 and above require and which lifts it), a
 * checksum (the program's --no-check clears checksumFlag) and a recorded
 * content size in every frame. Pure. */
QARN_API QARN_parameters QARN_getContainerParams(int level);

/* Content bytes per frame of a container made with these parameters:
 * 2^(windowLog + 2). An error code when the window log is outside
 * QARN_WINDOWLOG_MIN..QARN_WINDOWLOG_MAX. Pure. */
QARN_API size_t QARN_containerFrameSize(QARN_parameters params);

/* Room that always holds the container of srcSize bytes made with these
 * parameters, or an error code (bad window log, size too large). Pure. */
QARN_API size_t QARN_containerBound(size_t srcSize, QARN_parameters params);

/* Compresses src into dst as the mulvex container: the same bytes as
 * `mulvex -LEVEL -c` (with --ultra for levels above 19) at every thread
 * count. The frames are compressed on nbThreads threads at once (0: one per
 * processor; the calling thread is one of them), each started and joined
 * inside the call. Returns the container's size, or an error code:
 * QARN_error_dstTooSmall when it does not fit in dstCapacity
 * (QARN_containerBound always suffices), QARN_error_memory,
 * QARN_error_parameter for NULL buffers of non-zero size. dst holds no
 * usable data after an error. */
QARN_API size_t QARN_compressContainer(void* dst, size_t dstCapacity, const void* src,
                                       size_t srcSize, int level, unsigned nbThreads);

/* As QARN_compressContainer, with the parameters of every frame given: the
 * frame size follows their window log. With fParams.contentSizeFlag (as
 * the program writes) every frame records its content size; without it no
 * frame does (a different byte stream, which decoders read alike). Also
 * QARN_error_parameter for settings QARN_initCStream_advanced refuses. */
QARN_API size_t QARN_compressContainer_advanced(void* dst, size_t dstCapacity, const void* src,
                                                size_t srcSize, QARN_parameters params,
                                                unsigned nbThreads);

/* The container in pieces, for inputs not held in memory at once: a
 * QARN_CContainer gathers the input frame by frame and, each time it holds
 * nbThreads whole frames, compresses them at once on nbThreads threads
 * (started and joined inside the call that completes the batch). The bytes
 * are those of QARN_compressContainer_advanced on the whole input, however
 * the input and the output room are cut. Memory: nbThreads frames of input
 * and their compressed bound, plus one stream per thread. One thread at a
 * time may use a container; different containers are independent. */
typedef struct QARN_CContainer_s QARN_CContainer;

/* A new container, or NULL when memory is short. */
QARN_API QARN_CContainer* QARN_createCContainer(void);
/* Releases the container (NULL is accepted). Returns 0. */
QARN_API size_t QARN_freeCContainer(QARN_CContainer* cc);

/* Starts a container with these parameters (QARN_getContainerParams(level)
 * for the program's bytes) on nbThreads threads (0: one per processor),
 * dropping whatever the container held. Returns 0 or an error code
 * (QARN_error_parameter for a NULL container or a window log out of
 * range). */
QARN_API size_t QARN_initCContainer(QARN_CContainer* cc, QARN_parameters params,
                                    unsigned nbThreads);

/* Takes input and writes compressed bytes as batches complete. Input is
 * taken only while no compressed bytes wait for room, so call again, with
 * room, until input.pos == input.size. Returns the number of compressed
 * bytes still waiting for room (0: none), or an error code
 * (QARN_error_stageWrong before QARN_initCContainer or after the end; the
 * container must be initialised again after any error). */
QARN_API size_t QARN_compressContainerStream(QARN_CContainer* cc, StreamOutput* output,
                                             StreamInput* input);

/* Ends the input: compresses the frames left (the last holds the rest, and
 * is empty when the input was a multiple of the frame size) and writes
 * them. Returns 0 once the whole container has been written, otherwise the
 * number of bytes still waiting (call again with room), or an error code.
 * After 0 the container takes no input until initialised again. */
QARN_API size_t QARN_endContainer(QARN_CContainer* cc, StreamOutput* output);

/* Recognises a size frame at the start of src as the mulvex program does:
 * srcSize of at least 12, magic 0x184D2A50, payload length 4. Returns the
 * recorded length of the Qarn frame that follows (the program takes a
 * recorded 0 for "not a size frame"), or QARN_error_prefixUnknown. */
QARN_API size_t QARN_readSizeFrame(const void* src, size_t srcSize);

/* Writes the 12 bytes of a size frame recording frameSize into dst, which
 * must have room for QARN_SIZEFRAME_SIZE bytes. Returns 12, or
 * QARN_error_parameter for a NULL dst or a frameSize above 2^32 - 1. */
QARN_API size_t QARN_writeSizeFrame(void* dst, size_t frameSize);

#ifdef __cplusplus
}
#endif

#endif /* QARN_H */
