// compression_parameters.cpp - the one parameter record of a compression run.
//
// Every compression stream of the run is initialised with this record and
// the frame size follows from its window log, so it must be a pure function
// of the options: the stream factory and the producer each derive it and
// must agree.
#include "cli/options.h"

namespace mulvex {

QARN_parameters Options::compressionParameters() const {
  QARN_parameters parameters = QARN_getParams(static_cast<int>(level), 0, 0);
  // Every frame records its uncompressed size (each job pledges it once its
  // input is whole), so that a listing needs no decoding.
  parameters.fParams.contentSizeFlag = 1;
  parameters.fParams.checksumFlag = integrityCheck ? 1 : 0;
  if (windowLogLimit != 0 && windowLogLimit < parameters.cParams.windowLog) {
    parameters.cParams.windowLog = windowLogLimit;
    parameters.cParams = QARN_adjustCParams(parameters.cParams, 0, 0);
  }
  return parameters;
}

}  // namespace mulvex
