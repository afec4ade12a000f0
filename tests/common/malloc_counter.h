#pragma once
// Counts the heap allocations of the calling thread while `g_armed` is set,
// by interposing malloc, calloc and realloc. Include it in exactly one source
// file of an executable. Under a sanitizer, whose runtime owns malloc, nothing
// is interposed and OXBRIN_NO_MALLOC_HOOK is defined: checks skip.

#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXBRIN_NO_MALLOC_HOOK 1
#endif

namespace {
thread_local bool g_armed = false;
thread_local long g_allocations = 0;
}  // namespace

#ifndef OXBRIN_NO_MALLOC_HOOK
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

extern "C" void* malloc(std::size_t n) {
  if (g_armed) ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t s) {
  if (g_armed) ++g_allocations;
  return __libc_calloc(n, s);
}
extern "C" void* realloc(void* p, std::size_t n) {
  if (g_armed) ++g_allocations;
  return __libc_realloc(p, n);
}

namespace {
// Whether the hook counts this thread's allocations: without it, a count of
// none proves nothing.
inline bool AllocationsCounted() {
  const long before = g_allocations;
  g_armed = true;
  std::vector<double>* probe = new std::vector<double>(100);
  g_armed = false;
  delete probe;
  return g_allocations > before;
}
}  // namespace
#endif
