/*
 * Implements the state changes of request data and the queries on them; setState accepts any
 * transition, so keeping their order is left to its callers.
 */
#include "server/framework/request.h"

#include "arch/clock.h"

namespace vq {

void RequestDataBase::setState(State state) {
    if (state == State_Complete || state == State_Error)
        finishTime = w4::monotonicMicros();
    mState.store(state, std::memory_order_release);
}

bool RequestDataBase::isFinished() const {
    // Loaded once, so both comparisons judge the same state.
    State s = state();
    return s == State_Complete || s == State_Error;
}

const char* RequestDataBase::stateName(u32 state) {
    switch (state) {
    case State_Init: return "init";
    case State_Pending: return "pending";
    case State_Complete: return "complete";
    case State_Error: return "error";
    default: return "";
    }
}

} // namespace vq
