// The settings jemalloc reads at start-up when it is the agent's allocator (MALLOC_CONF in the
// environment is read after them and overrides them).
//
// Blocks of 1 MiB and more come from jemalloc's arena for large blocks, which hands freed pages
// back to the kernel at once, instead of from the calling thread's arena, which keeps freed
// pages for reuse for its decay time: 1 s here (10 s by default), each arena's decay run once a
// second (`agent/app/allocator.hpp`), so that what a burst of clients leaves goes back soon
// after, also when the agent falls idle. Such blocks are the agent's big transient answers
// (ListTasks over every stored task, the state snapshot of a new StateEvents subscriber): kept for
// reuse, the pages of those built in the last seconds, in each worker thread's arena, made up most
// of the agent's resident memory under load, and grew with the number of stored tasks. Building an
// answer of that size costs far more than faulting its pages in again.
extern "C" {
// NOLINTNEXTLINE: the name and type jemalloc looks for
const char* malloc_conf = "oversize_threshold:1048576,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
