// Temporary: every strategy parses with the fast hash matcher until the
// stronger finders land.
#include <new>

#include "qarn/match/match_state.h"

namespace qarn::match {

struct OptimalState {
  int unused = 0;
};

void parseOptimal(MatchState& ms, const BlockContext& ctx) { parseFast(ms, ctx); }
OptimalState* createOptimalState() noexcept { return new (std::nothrow) OptimalState; }
void destroyOptimalState(OptimalState* state) noexcept { delete state; }
size_t optimalStateSize() noexcept { return sizeof(OptimalState); }
void resetOptimalState(OptimalState*) noexcept {}

}  // namespace qarn::match
