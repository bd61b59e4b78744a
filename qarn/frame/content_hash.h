// content_hash.h - the hash behind the frame checksum: XXH3, 64 bits, seed 0,
// fed block by block while each block is still in cache (the compressor
// hashes a block just before coding it, the decoder just after decoding it).
//
// Where libxxhash ships its x86 run-time dispatch, updates go through it: it
// picks the widest vector code the CPU has (AVX2 hashes a cached block about
// three times as fast as the SSE2 code the plain entry points use). The
// result is the same hash either way. The dispatch entry point is referenced
// weakly: the shared library has it, but some static builds of libxxhash do
// not, and a program linked with one of those falls back to the plain entry.
#ifndef QARN_FRAME_CONTENT_HASH_H
#define QARN_FRAME_CONTENT_HASH_H

#include <xxhash.h>

#include <cstddef>

#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#pragma weak XXH3_64bits_update_dispatch
#define QARN_HASH_DISPATCH 1
#endif

namespace qarn {

// Adds size bytes at data to the hash state.
inline void contentHashUpdate(XXH3_state_t* state, const void* data, size_t size) noexcept {
#ifdef QARN_HASH_DISPATCH
  if (&XXH3_64bits_update_dispatch != nullptr) {
    XXH3_64bits_update_dispatch(state, data, size);
    return;
  }
#endif
  XXH3_64bits_update(state, data, size);
}

}  // namespace qarn

#endif
