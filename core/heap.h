// Process-wide heap settings for programs that run the stages over and over.
#pragma once

namespace kx {

// Every image allocates the same few dozen buffers of up to tens of megabytes and frees them at
// the end. With glibc's defaults most of them are mapped afresh for each image (or each call of
// a stage) and unmapped at its end, so each pays for clearing every page again (a batch of
// small photos took five times as many page faults as it had to, and a fifth of its time in the
// kernel). This keeps freed memory in the heap, up to the largest block glibc allows to come
// from it, so the next image reuses it; the peak stays that of the largest image. All threads
// share one heap: with a heap per thread, as glibc gives by default, an image in flight on one
// worker could not reuse what an image on another freed, and each heap faulted in its own peak
// (a batch of small photos on two threads: 20,000 page faults against 11,500, 12 % of its time).
// The stages allocate outside their inner loops, so the shared lock is rarely contended. The heap
// is also grown ahead by 1 GB of address space on transparent huge pages, so first touches
// fault in 2 MB at a time (a 12 MP photo: 13,000 page faults against 2,000), and blocks beyond
// glibc's largest mmap threshold (32 MB: the edgel table of a 12 MP photo, 65 to 115 MB) come
// from the heap as well instead of fresh mappings of small pages (the DoG detector on a 12 MP
// photo: 23,000 page faults against 1,400). Freed memory is never trimmed: the process keeps its
// peak. Call it once, early in main: it changes the allocator of the whole process.
void KeepFreedMemoryInHeap();

}  // namespace kx
