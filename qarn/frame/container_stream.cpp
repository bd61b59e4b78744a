// container_stream.cpp - the mulvex container in pieces: input gathered
// into a batch of whole frames, each full batch compressed at once on the
// container's threads, the result handed out as room is given.
//
// A batch is compressed as soon as it is full, so the end of the input
// finds at most one batch less a byte: the last frames, whose last one
// holds the rest (empty after an exact multiple of the frame size), as in
// the whole-buffer call. The input buffer grows with the input up to a
// batch, so a small input costs little; buffers and streams are kept from
// one container to the next.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qarn/common/error.h"
#include "qarn/frame/frame_batch.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

enum class ContainerStage { kUninitialised, kTaking, kEnding };

}  // namespace

struct QARN_CContainer_s {
  ContainerStage stage = ContainerStage::kUninitialised;
  QARN_parameters params{};
  size_t frameSize = 0;
  size_t batchBytes = 0;  // threads * frameSize

  uint8_t* in = nullptr;  // the batch being gathered
  size_t inCapacity = 0;
  size_t inLength = 0;

  uint8_t* out = nullptr;  // compressed pairs not yet handed out
  size_t outCapacity = 0;
  size_t outPos = 0;
  size_t outEnd = 0;

  BatchWorker* workers = nullptr;
  unsigned threads = 0;

  ~QARN_CContainer_s() {
    std::free(in);
    std::free(out);
    delete[] workers;
  }
};

namespace {

bool reserve(uint8_t** buffer, size_t* capacity, size_t need) {
  if (*capacity >= need) return true;
  void* grown = std::realloc(*buffer, need);
  if (!grown) return false;
  *buffer = static_cast<uint8_t*>(grown);
  *capacity = need;
  return true;
}

// Compresses the gathered input as frameCount frames into the output
// buffer. Returns 0 or an error code (which ends the container).
size_t compressBatch(QARN_CContainer* c, size_t frameCount) {
  const size_t bound = QARN_containerBound(c->inLength, c->params);
  if (isError(bound)) return bound;
  if (!reserve(&c->out, &c->outCapacity, bound)) return errorResult(QARN_error_memory);
  const size_t n = compressFrameBatch(c->params, c->in, c->inLength, c->frameSize, frameCount,
                                      c->out, c->outCapacity, c->workers, c->threads);
  if (isError(n)) return n;
  c->outPos = 0;
  c->outEnd = n;
  c->inLength = 0;
  return 0;
}

// Hands out waiting compressed bytes; returns how many still wait.
size_t flush(QARN_CContainer* c, StreamOutput* output) {
  const size_t n = std::min(c->outEnd - c->outPos, output->size - output->pos);
  if (n) {
    std::memcpy(static_cast<uint8_t*>(output->dst) + output->pos, c->out + c->outPos, n);
    output->pos += n;
    c->outPos += n;
  }
  return c->outEnd - c->outPos;
}

size_t failContainer(QARN_CContainer* c, size_t error) {
  c->stage = ContainerStage::kUninitialised;
  c->outPos = c->outEnd = 0;
  c->inLength = 0;
  return error;
}

bool validOutput(const StreamOutput* output) {
  return output && output->pos <= output->size && (output->dst || !output->size);
}

}  // namespace

extern "C" QARN_CContainer* QARN_createCContainer(void) {
  return new (std::nothrow) QARN_CContainer_s();
}

extern "C" size_t QARN_freeCContainer(QARN_CContainer* cc) {
  delete cc;
  return 0;
}

extern "C" size_t QARN_initCContainer(QARN_CContainer* cc, QARN_parameters params,
                                      unsigned nbThreads) {
  if (!cc) return errorResult(QARN_error_parameter);
  const size_t frameSize = QARN_containerFrameSize(params);
  if (isError(frameSize)) return frameSize;
  const unsigned threads = resolveThreadCount(nbThreads);
  cc->stage = ContainerStage::kUninitialised;
  if (threads != cc->threads) {
    delete[] cc->workers;
    cc->threads = 0;
    try {
      cc->workers = new (std::nothrow) BatchWorker[threads];
    } catch (...) {  // an array length beyond what can be allocated
      cc->workers = nullptr;
    }
    if (!cc->workers) return errorResult(QARN_error_memory);
    cc->threads = threads;
  }
  cc->params = params;
  cc->frameSize = frameSize;
  cc->batchBytes = frameSize * threads;
  cc->inLength = 0;
  cc->outPos = cc->outEnd = 0;
  cc->stage = ContainerStage::kTaking;
  return 0;
}

extern "C" size_t QARN_compressContainerStream(QARN_CContainer* cc, StreamOutput* output,
                                               StreamInput* input) {
  if (!cc || !validOutput(output) || !input || input->pos > input->size ||
      (!input->src && input->size)) {
    return errorResult(QARN_error_parameter);
  }
  if (cc->stage != ContainerStage::kTaking) return errorResult(QARN_error_stageWrong);
  for (;;) {
    const size_t waiting = flush(cc, output);
    if (waiting || input->pos == input->size) return waiting;
    // Room grows with the input, doubling, up to a whole batch.
    const size_t wanted = std::min(cc->batchBytes, cc->inLength + (input->size - input->pos));
    if (wanted > cc->inCapacity &&
        !reserve(&cc->in, &cc->inCapacity,
                 std::min(cc->batchBytes, std::max(wanted, 2 * cc->inCapacity)))) {
      return failContainer(cc, errorResult(QARN_error_memory));
    }
    const size_t n = std::min(cc->batchBytes - cc->inLength, input->size - input->pos);
    std::memcpy(cc->in + cc->inLength, static_cast<const uint8_t*>(input->src) + input->pos, n);
    cc->inLength += n;
    input->pos += n;
    if (cc->inLength == cc->batchBytes) {
      const size_t r = compressBatch(cc, cc->threads);
      if (isError(r)) return failContainer(cc, r);
    }
  }
}

extern "C" size_t QARN_endContainer(QARN_CContainer* cc, StreamOutput* output) {
  if (!cc || !validOutput(output)) return errorResult(QARN_error_parameter);
  if (cc->stage == ContainerStage::kUninitialised) return errorResult(QARN_error_stageWrong);
  if (cc->stage == ContainerStage::kTaking) {
    // Whatever waits from the last full batch goes out first.
    if (flush(cc, output)) return cc->outEnd - cc->outPos;
    const size_t r = compressBatch(cc, cc->inLength / cc->frameSize + 1);
    if (isError(r)) return failContainer(cc, r);
    cc->stage = ContainerStage::kEnding;
  }
  const size_t waiting = flush(cc, output);
  if (waiting == 0) cc->stage = ContainerStage::kUninitialised;
  return waiting;
}
