// Where the most recent exception on a thread was thrown (kept by
// throw_hook.cc, which sees every throw).
#pragma once

namespace sdk::backend {

// The stack of the most recent throw on this thread.
int ThrowStack(void*** frames);
// Makes frames the stack of the most recent throw on this thread: for an
// exception caught on one thread and thrown again on another, which does
// not pass through the hook.
void SetThrowStack(void* const* frames, int depth);

}  // namespace sdk::backend
