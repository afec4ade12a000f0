/* Deletes for AddressSanitizer runs: two checks skipped for deletes issued
 * by Fast DDS's own code, and only for those.
 *
 * 1. Sized delete. Fast DDS 2.9 (Debian's libfastrtps) allocates a 64-byte
 *    statistics record in StatisticsReaderImpl / StatisticsWriterImpl and
 *    frees it from ~RTPSReader / ~RTPSWriter as a 56-byte type. ASan reports
 *    every such delete as new-delete-type-mismatch, on every reader or writer
 *    destroyed. The only runtime switch, new_delete_type_mismatch=0, would
 *    stop the check for our code too. Here operator delete(void*, size_t),
 *    when the call comes straight from libfastrtps's code, frees through the
 *    unsized delete (no size to check); otherwise it forwards to ASan's sized
 *    delete with the size, checked as before.
 *
 * 2. A malloc'd block freed by operator delete. The asio inside libfastrtps
 *    recycles its handlers' memory through a per-thread cache, and its parts
 *    in the library do not agree on how: one takes a block from
 *    aligned_alloc (TCPChannelResourceBasic::disconnect, on a TCP
 *    connection's receiving thread), another gives a cached block back with
 *    operator delete (TCPAcceptorBasic::accept). ASan reports that as
 *    alloc-dealloc-mismatch (malloc vs operator delete) as soon as a TCP
 *    connection closes before it spoke (a flood of connections, a port
 *    scan); the only runtime switch, alloc_dealloc_mismatch=0, would stop the
 *    check for our code too. Here operator delete (sized or not), when the
 *    call comes straight from libfastrtps's code, asks ASan where the block
 *    was allocated: when that was a malloc-family function (not an operator
 *    new) called straight from libfastrtps's code, the block is freed with
 *    free, the call that matches its allocation. Every other delete goes to
 *    ASan as before (case 1 aside), so a mismatch of ours, or one between our
 *    code and the library, is still reported.
 *
 * Preloaded by scripts/sanitize.sh ahead of the ASan runtime (that is how it
 * takes calls from libfastrtps, and why the script sets
 * verify_asan_link_order=0); nothing else is interposed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static uintptr_t lib_begin;
static uintptr_t lib_end;
static void (*sized_delete)(void *, size_t);
static void (*unsized_delete)(void *);
/* ASan's: the allocation stack of the block at addr (frame 0 is the
 * allocation function itself). */
static size_t (*alloc_stack)(void *addr, void **trace, size_t size, int *thread_id);
static pthread_once_t once = PTHREAD_ONCE_INIT;

static int find_fastdds(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (info->dlpi_name == NULL || strstr(info->dlpi_name, "/libfastrtps.so") == NULL) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
      lib_begin = info->dlpi_addr + ph->p_vaddr;
      lib_end = lib_begin + ph->p_memsz;
    }
  }
  return 1;
}

static void init(void) {
  sized_delete = (void (*)(void *, size_t))dlsym(RTLD_NEXT, "_ZdlPvm");
  unsized_delete = (void (*)(void *))dlsym(RTLD_NEXT, "_ZdlPv");
  alloc_stack = (size_t(*)(void *, void **, size_t, int *))dlsym(RTLD_DEFAULT,
                                                                 "__asan_get_alloc_stack");
  dl_iterate_phdr(find_fastdds, NULL);
}

static int in_fastdds(uintptr_t pc) { return pc >= lib_begin && pc < lib_end; }

/* Allocation functions seen as frame 0 of an allocation stack: whether each
 * is of the malloc family. Few distinct ones; looked up by name once each. */
#define KNOWN_ALLOCATORS 32
static struct {
  uintptr_t pc;
  int malloc_family;
} known[KNOWN_ALLOCATORS];
static int known_count;
static pthread_mutex_t known_mutex = PTHREAD_MUTEX_INITIALIZER;

static int is_malloc_family(uintptr_t pc) {
  int result = -1;
  pthread_mutex_lock(&known_mutex);
  for (int i = 0; i < known_count; ++i) {
    if (known[i].pc == pc) {
      result = known[i].malloc_family;
      break;
    }
  }
  if (result < 0) {
    static const char *const family[] = {"malloc",   "calloc",         "realloc",
                                         "reallocarray", "aligned_alloc", "memalign",
                                         "posix_memalign", "valloc",      "pvalloc"};
    Dl_info info;
    const char *name = dladdr((void *)pc, &info) != 0 ? info.dli_sname : NULL;
    if (name != NULL && strncmp(name, "__interceptor_", 14) == 0) name += 14;
    result = 0;
    for (size_t i = 0; name != NULL && i < sizeof(family) / sizeof(family[0]); ++i) {
      if (strcmp(name, family[i]) == 0) result = 1;
    }
    if (known_count < KNOWN_ALLOCATORS) {
      known[known_count].pc = pc;
      known[known_count].malloc_family = result;
      ++known_count;
    }
  }
  pthread_mutex_unlock(&known_mutex);
  return result;
}

/* Whether ptr, deleted by libfastrtps, was taken from a malloc-family
 * function by libfastrtps. */
static int fastdds_malloced(void *ptr) {
  if (ptr == NULL || alloc_stack == NULL) return 0;
  void *trace[2];
  int thread_id = 0;
  if (alloc_stack(ptr, trace, 2, &thread_id) < 2) return 0;
  return in_fastdds((uintptr_t)trace[1]) && is_malloc_family((uintptr_t)trace[0]);
}

/* operator delete(void*) */
void _ZdlPv(void *ptr) {
  const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
  pthread_once(&once, init);
  if (in_fastdds(caller) && fastdds_malloced(ptr)) {
    free(ptr);
  } else {
    unsized_delete(ptr);
  }
}

/* operator delete(void*, std::size_t) */
void _ZdlPvm(void *ptr, size_t size) {
  const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
  pthread_once(&once, init);
  if (!in_fastdds(caller)) {
    sized_delete(ptr, size);
  } else if (fastdds_malloced(ptr)) {
    free(ptr);
  } else {
    unsized_delete(ptr);
  }
}
