// jemalloc's settings for the plugin, read once when it starts.
//
// Freed memory goes back to the system on jemalloc's own background thread
// once it has been unused for a while (dirty_decay_ms), so that an idle
// plugin does not keep the peak of its largest answer. Long enough that a
// dashboard refreshed every few seconds reuses the pages of the last answer;
// muzzy_decay_ms 0 hands them back for good rather than lazily, where they
// would still count as resident. Allocations of any size share that decay
// (oversize_threshold 0): by default those of 8 MiB and more are handed back
// at once and fault in again on the next query. No transparent huge pages
// (thp:always): they made large answers fault less, but an idle plugin then
// kept some 40 MB more after a burst of calls, the decay never splitting them.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,oversize_threshold:0";
