/* Sized operator delete for AddressSanitizer runs: skips the size check for
 * deletes issued by Fast DDS's own code, and only for those.
 *
 * Fast DDS 2.9 (Debian's libfastrtps) allocates a 64-byte statistics record in
 * StatisticsReaderImpl / StatisticsWriterImpl and frees it from
 * ~RTPSReader / ~RTPSWriter as a 56-byte type. ASan reports every such
 * delete as new-delete-type-mismatch, on every reader or writer destroyed.
 * The only runtime switch, new_delete_type_mismatch=0, would stop the check
 * for our code too.
 *
 * Preloaded by scripts/sanitize.sh, this definition of
 * operator delete(void*, std::size_t) sits in front of ASan's: when the call
 * comes straight from libfastrtps's code it frees through the unsized delete
 * (no size to check), otherwise it forwards to ASan's sized delete with the
 * size, checked as before. (Preloading before the ASan runtime is why the
 * script sets verify_asan_link_order=0; nothing else is interposed.)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static uintptr_t lib_begin;
static uintptr_t lib_end;
static void (*sized_delete)(void *, size_t);
static void (*unsized_delete)(void *);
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
  dl_iterate_phdr(find_fastdds, NULL);
}

/* operator delete(void*, std::size_t) */
void _ZdlPvm(void *ptr, size_t size) {
  const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
  pthread_once(&once, init);
  if (caller >= lib_begin && caller < lib_end) {
    unsized_delete(ptr);
  } else {
    sized_delete(ptr, size);
  }
}
