// jemalloc's settings for the plugin, read once when it starts.
//
// Freed memory goes back to the system on jemalloc's own background thread
// once it has been unused for a while (dirty_decay_ms), so that an idle
// plugin does not keep the peak of its largest answer. Long enough that a
// dashboard refreshed every few seconds reuses the pages of the last answer;
// muzzy_decay_ms 0 hands them back for good rather than lazily, where they
// would still count as resident. Allocations of any size share that decay
// (oversize_threshold 0): by default those of 8 MiB and more are handed back
// at once and fault in again on the next query. Transparent huge pages for
// the heap: a page fault costs about as much on a virtual machine whatever
// the page's size, and the queries of large answers took a fault per 4 KiB
// of fresh memory, about twice their CPU time without them.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,oversize_threshold:0,thp:always";
