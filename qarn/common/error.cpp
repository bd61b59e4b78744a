// error.cpp - the public error helpers: classification and the short texts
// that callers print after "file: ".
#include "qarn/common/error.h"

// Sorts a size_t result into value or error and turns errors into codes and fixed English texts.
// QARN_getErrorName goes through QARN_getErrorCode, which relies on the same range test as this
// function, so the three agree on what counts as an error.
extern "C" unsigned QARN_isError(size_t result) { return qarn::isError(result) ? 1u : 0u; }

extern "C" QARN_ErrorCode QARN_getErrorCode(size_t result) {
  if (!qarn::isError(result)) return QARN_error_none;
  // Undoes errorResult by negating again in unsigned arithmetic: a code of 5 is stored as 2^64 - 5
  // where size_t has 64 bits, and 0 minus that wraps back to 5.
  return static_cast<QARN_ErrorCode>(static_cast<size_t>(0) - result);
}

extern "C" const char* QARN_getErrorName(size_t result) {
  switch (QARN_getErrorCode(result)) {
    case QARN_error_none:
      return "no error";
    case QARN_error_generic:
      return "internal error of the codec";
    case QARN_error_prefixUnknown:
      return "not Qarn data";
    case QARN_error_corruption:
      return "damaged data";
    case QARN_error_checksumWrong:
      return "checksum mismatch";
    case QARN_error_windowTooLarge:
      return "window larger than the decoder accepts";
    case QARN_error_frameUnsupported:
      return "unsupported frame feature";
    case QARN_error_dstTooSmall:
      return "output too small";
    case QARN_error_srcIncomplete:
      return "input ends inside a frame";
    case QARN_error_memory:
      return "out of memory";
    case QARN_error_parameter:
      return "bad parameters";
    case QARN_error_dictionary:
      return "dictionaries are not supported";
    case QARN_error_srcTooLarge:
      return "input too large";
    case QARN_error_stageWrong:
      return "call out of order";
    case QARN_error_contentSizeWrong:
      return "content size differs from the declared size";
    // Listed without a text of its own; it shares the fallback with codes that have no case here.
    case QARN_error_maxCode:
      break;
  }
  return "unknown error";
}
