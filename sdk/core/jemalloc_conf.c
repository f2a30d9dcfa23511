// jemalloc's settings for the plugin, read once when it starts.
//
// Freed memory goes back to the system on jemalloc's own background thread
// once it has been unused for a while (dirty_decay_ms), so that an idle
// plugin does not keep the peak of its largest answer. Long enough that a
// dashboard refreshed every few seconds reuses the pages of the last answer
// instead of faulting them in again; muzzy_decay_ms 0 hands them back for
// good rather than lazily, where they would still count as resident.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
