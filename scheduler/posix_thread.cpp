#include "scheduler/posix_thread.h"

#include <cxxabi.h>
#include <link.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace oxbrin {
namespace scheduler {

namespace log = oxbrin::base::log;

namespace {

NyrSt _Ok() { return _MakeNyrState(kGeneralOK); }
NyrSt _Fault() { return _MakeNyrState(kGeneralFault); }

// Every signal a thread can receive asynchronously; the synchronous ones
// (faults, traps, abort) stay deliverable to the thread that causes them.
sigset_t _AsyncSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
  return set;
}

std::string _SemaphoreName(const std::string& name) {
  static std::atomic<unsigned long> sequence{0};
  std::string safe = name.substr(0, 200);
  for (char& c : safe) {
    if (c == '/') c = '_';
  }
  return "/oxbrin." + std::to_string(static_cast<long>(::getpid())) + "." +
         std::to_string(sequence.fetch_add(1)) + "." + safe;
}

}  // namespace

NyrSt PosixThread::create(std::function<NyrSt()> entry) {
  if (!entry) {
    log::error("[oxbrin::Scheduler] User thread entry is nullptr");
    return _Fault();
  }
  m_entry = std::move(entry);

  EntryParams params;
  params.thread = this;
  params.result = _Ok();
  params.future = params.promise.get_future();

  // The new thread inherits the signal mask in force at pthread_create.
  const sigset_t block = _AsyncSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_t tid{};
  const int rc = pthread_create(&tid, &attr, threadEntryWrapper, &params);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to create task thread");
    return _Fault();
  }
  m_tid = tid;
  params.future.wait();
  if (params.result.value == kGeneralOK) {
    m_joinable = true;
    return _Ok();
  }
  // The thread has ended without running the function; collect it.
  pthread_join(tid, nullptr);
  log::error(params.message);
  return _Fault();
}

OXBRIN_RETHROWS_FORCED_UNWIND void* PosixThread::threadEntryWrapper(void* p) {
  // Start-up and the thread's function run without cancellation; the function
  // enables it only where it waits (Semaphore::wait, the timer's sleep).
  int previousState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previousState);
  if (p == nullptr) {
    log::error("[oxbrin::Scheduler] threadEntryWrapper: <param> is nullptr");
    return nullptr;
  }
  auto* params = static_cast<EntryParams*>(p);
  PosixThread* thread = params->thread;
  if (thread == nullptr) {
    log::error("[oxbrin::Scheduler] threadEntryWrapper: <paramsPtr> is nullptr");
    return nullptr;
  }
  const std::string name = thread->m_attr.name;
  if (setPriority(thread->m_attr.priority).value != kGeneralOK) {
    params->result = _Fault();
    params->message = "[oxbrin::Scheduler] Failed to set thread priority: root privilege is required";
    params->promise.set_value(true);
    return nullptr;
  }
  if (setCpuAffinity(thread->m_attr.cpuAffinity).value != kGeneralOK) {
    params->result = _Fault();
    params->message =
        "[oxbrin::Scheduler] Failed to set CPU affinity: the specified core does not exist";
    params->promise.set_value(true);
    return nullptr;
  }
  if (lockStack().value != kGeneralOK) {
    params->result = _Fault();
    params->message = "[oxbrin::Scheduler] Failed to lock stack";
    params->promise.set_value(true);
    return nullptr;
  }
  params->promise.set_value(true);  // `params` is gone from here on

  // Nothing the function throws may leave the thread (that would end the
  // process), except the forced unwind of a cancellation: it must pass on to
  // the end of the thread, or the runtime aborts.
  try {
    thread->m_entry();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previousState);
    log::error("[oxbrin::Scheduler] Thread [{}] ended by an exception: {}", name, std::string(e.what()));
  } catch (...) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previousState);
    log::error("[oxbrin::Scheduler] Thread [{}] ended by an unknown exception", name);
  }
  return nullptr;
}

NyrSt PosixThread::setPriority(int priority) {
  if (priority != 0 && (priority > sched_get_priority_max(SCHED_FIFO) ||
                        priority < sched_get_priority_min(SCHED_FIFO))) {
    log::error("[oxbrin::Scheduler] Priority {} is not suppoted by SCHED_FIFO nor SCHED_OTHER",
               priority);
    return _Fault();
  }
  const int policy = priority != 0 ? SCHED_FIFO : SCHED_OTHER;
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), policy, &param);
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to set pthread sched param: {}", std::string(strerror(rc)));
    return _Fault();
  }
  return _Ok();
}

NyrSt PosixThread::setCpuAffinity(int cpu) {
  if (cpu == -1) return _Ok();
  if (cpu < -1) {
    log::error("[oxbrin::Scheduler] Invalid CPU number: {}", cpu);
    return _Fault();
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to set pthread CPU affinity: {}", std::string(strerror(rc)));
    return _Fault();
  }
  return _Ok();
}

namespace {

// Faults in and locks the pages of [start, end) (mlock widens it to whole
// pages). Best effort: a page that cannot be faulted in stays locked as it is
// touched.
void FaultIn(std::uintptr_t start, std::uintptr_t end) {
  if (end > start) mlock(reinterpret_cast<void*>(start), end - start);
}

// The zero-filled tail of each loaded object's data (.bss), which the file
// mappings do not cover.
int FaultInZeroFilledData(dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && segment.p_memsz > segment.p_filesz) {
      const std::uintptr_t data = info->dlpi_addr + segment.p_vaddr;
      FaultIn(data + segment.p_filesz, data + segment.p_memsz);
    }
  }
  return 0;
}

// Faults in and locks what a loop could reach without having touched it
// before: every readable mapping of a file (the program's and the libraries'
// code and data), their zero-filled data, and the main heap.
void FaultInFilesAndHeap() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps != nullptr) {
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      unsigned long start = 0;
      unsigned long end = 0;
      char perms[8] = {};
      int pathAt = 0;
      if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &pathAt) < 3 ||
          pathAt == 0 || perms[0] != 'r') {
        continue;
      }
      const char* path = line + pathAt;
      if (path[0] == '/' || std::strncmp(path, "[heap]", 6) == 0) FaultIn(start, end);
    }
    std::fclose(maps);
  }
  dl_iterate_phdr(FaultInZeroFilledData, nullptr);
}

// Faults in and locks the calling thread's whole stack (a thread made by
// pthread_create; the main thread's stack is not mapped to its full size, and
// is left as it is).
void FaultInOwnStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) mlock(low, size);
  pthread_attr_destroy(&attr);
}

}  // namespace

// Every mapping of the process, present and future, is locked (MCL_CURRENT |
// MCL_FUTURE), each page as it is first touched (MCL_ONFAULT): memory that no
// thread ever touches - most of each library thread's stack (8 MiB each by
// default), the payload pools Fast DDS reserves at the largest sample size
// of each topic - takes no memory. What a loop could reach without having
// touched it before is faulted in at once: the mapped files (code and data)
// and the main heap; each scheduler thread also faults in its own stack
// (lockStack). Memory the process touched already is resident, and stays.
int LockProcessMemory() {
  if (!kLockMemory) return 0;
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == -1) return errno;
  FaultInFilesAndHeap();
  return 0;
}

NyrSt PosixThread::lockStack() {
  const int rc = LockProcessMemory();
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to lock memory: {}", std::string(strerror(rc)));
    return _Fault();
  }
  if (kLockMemory) FaultInOwnStack();
  return _Ok();
}

NyrSt PosixThread::cancel() {
  if (!m_joinable) return _Ok();  // no thread of ours to act on
  const int rc = pthread_cancel(m_tid);
  if (rc != 0) {
    log::warn("[oxbrin::Scheduler] Failed to cancel pthread: {}", std::string(strerror(rc)));
  }
  return _Ok();
}

NyrSt PosixThread::detach() {
  if (!m_joinable) return _Ok();
  const int rc = pthread_detach(m_tid);
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to detach pthread: {}", std::string(strerror(rc)));
    return _Fault();
  }
  m_joinable = false;
  return _Ok();
}

NyrSt PosixThread::join() {
  if (!m_joinable) return _Ok();  // never started, or already joined
  const int rc = pthread_join(m_tid, nullptr);
  if (rc != 0) {
    log::error("[oxbrin::Scheduler] Failed to join pthread: {}", std::string(strerror(rc)));
    return _Fault();
  }
  m_joinable = false;
  return _Ok();
}

Semaphore::~Semaphore() { release(); }

void Semaphore::release() {
  if (m_sem == nullptr) return;
  if (sem_close(m_sem) == -1) {
    log::error("sem_close() failed: {}", std::string(strerror(errno)));
  }
  m_sem = nullptr;
}

NyrSt Semaphore::init(const std::string& name) {
  release();
  m_name = name;
  m_systemName = _SemaphoreName(name);
  sem_t* sem = sem_open(m_systemName.c_str(), O_CREAT | O_EXCL, 0644, 0);
  if (sem == SEM_FAILED && errno == EEXIST) {
    // Left behind by an ended process that had our process id: never reuse its count.
    sem_unlink(m_systemName.c_str());
    sem = sem_open(m_systemName.c_str(), O_CREAT | O_EXCL, 0644, 0);
  }
  if (sem == SEM_FAILED) {
    log::error("[oxbrin::Scheduler] Failed to open semaphore: root privilege is required");
    return _Fault();
  }
  // Only this process uses the semaphore, through this handle: the name goes
  // at once and the semaphore lives on until it is closed. A process that
  // ends without its destructors (killed, crashed) leaves nothing behind.
  if (sem_unlink(m_systemName.c_str()) == -1) {
    log::error("sem_unlink() failed: {}", std::string(strerror(errno)));
  }
  m_sem = sem;
  return _Ok();
}

NyrSt Semaphore::wait() {
  if (m_sem == nullptr) {
    log::error("sem_wait() failed: {}", std::string(strerror(EBADF)));
    return _Fault();
  }
  int rc = 0;
  int err = 0;
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  do {
    rc = sem_wait(m_sem);
    err = errno;
  } while (rc == -1 && err == EINTR);
  pthread_setcancelstate(state, &state);
  if (rc == -1) {
    log::error("sem_wait() failed: {}", std::string(strerror(err)));
    return _Fault();
  }
  return _Ok();
}

bool Semaphore::tryWait() {
  if (m_sem == nullptr) return false;
  int rc = 0;
  do {
    rc = sem_trywait(m_sem);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

bool Semaphore::waitUntil(std::int64_t steadyNs) {
  if (m_sem == nullptr) return false;
  // sem_timedwait counts in CLOCK_REALTIME (sem_clockwait would count in the
  // steady clock, but ThreadSanitizer does not know it and would lose the
  // post's ordering): the steady instant is carried over as a distance from
  // now. A time-out is only believed once the steady clock has reached the
  // instant: a step of the wall clock, or a time-out ended early, waits again
  // for the rest. A post is never lost.
  int rc = 0;
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  for (;;) {
    timespec mono{};
    timespec real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t left =
        steadyNs - (static_cast<std::int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec);
    if (left <= 0) {
      pthread_setcancelstate(state, &state);
      return tryWait();
    }
    const std::int64_t at =
        static_cast<std::int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec + left;
    const timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    rc = sem_timedwait(m_sem, &ts);
    if (rc == 0) break;
    const int err = errno;
    if (err != EINTR && err != ETIMEDOUT) break;
  }
  pthread_setcancelstate(state, &state);
  return rc == 0;
}

NyrSt Semaphore::post() {
  if (m_sem == nullptr) {
    log::error("sem_post() failed: {}", std::string(strerror(EBADF)));
    return _Fault();
  }
  if (sem_post(m_sem) == -1) {
    log::error("sem_post() failed: {}", std::string(strerror(errno)));
    return _Fault();
  }
  return _Ok();
}

}  // namespace scheduler
}  // namespace oxbrin
