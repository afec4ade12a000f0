#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "scheduler/posix_thread.h"
#include "test_support.h"

using oxbrin::scheduler::PosixThread;
using oxbrin::scheduler::Semaphore;

namespace {

NyrSt Ok() { return _MakeNyrState(kGeneralOK); }

struct Probe {
  std::atomic<bool> ran{false};
  int policy = -1;
  int priority = -1;
  int cpu = -1;
  bool cancelDisabled = false;
  sigset_t mask{};
};

// Runs a thread with `attr`, records what its function saw, joins it.
NyrSt RunProbe(const PosixThread::Attr& attr, Probe& probe, std::string& console) {
  PosixThread t(attr);
  CoutCapture cap;
  NyrSt st = t.create([&probe]() {
    sched_param p{};
    pthread_getschedparam(pthread_self(), &probe.policy, &p);
    probe.priority = p.sched_priority;
    probe.cpu = sched_getcpu();
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    probe.cancelDisabled = state == PTHREAD_CANCEL_DISABLE;
    pthread_sigmask(SIG_BLOCK, nullptr, &probe.mask);
    probe.ran = true;
    return Ok();
  });
  t.join();
  console = cap.text();
  return st;
}

}  // namespace

TEST(PosixThread, EmptyFunctionIsRefused) {
  PosixThread t({"x", 0, -1});
  CoutCapture cap;
  EXPECT_EQ(t.create(nullptr).value, 300000);
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal("[oxbrin::Scheduler] User thread entry is nullptr")))));
  // Cancel and join of a thread that was never created do nothing.
  EXPECT_EQ(t.cancel().value, 100000);
  EXPECT_EQ(t.join().value, 100000);
}

TEST(PosixThread, StartUpSetsPolicyBlocksSignalsAndDisablesCancellation) {
  SKIP_WITHOUT_MEMLOCK();
  Probe probe;
  std::string console;
  ASSERT_EQ(RunProbe({"normal", 0, -1}, probe, console).value, 100000) << console;
  EXPECT_EQ(console, "");
  EXPECT_TRUE(probe.ran);
  EXPECT_EQ(probe.policy, SCHED_OTHER);
  EXPECT_EQ(probe.priority, 0);
  EXPECT_TRUE(probe.cancelDisabled);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGCHLD, SIGHUP}) {
    EXPECT_EQ(sigismember(&probe.mask, sig), 1) << "signal " << sig << " reaches the thread";
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_EQ(sigismember(&probe.mask, sig), 0) << sig;
  // The creating thread's own mask is unchanged.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGUSR1), 0);
}

TEST(PosixThread, RealtimePriorityAndCpu) {
  SKIP_WITHOUT_REALTIME();
  Probe probe;
  std::string console;
  ASSERT_EQ(RunProbe({"fifo", sched_get_priority_max(SCHED_FIFO), -1}, probe, console).value, 100000) << console;
  EXPECT_EQ(probe.policy, SCHED_FIFO);
  EXPECT_EQ(probe.priority, 99);
  if (std::thread::hardware_concurrency() > 2) {
    Probe pinned;
    ASSERT_EQ(RunProbe({"pinned", 0, 2}, pinned, console).value, 100000) << console;
    EXPECT_EQ(pinned.cpu, 2);
  }
}

TEST(PosixThread, FailedStartUpWritesTwoLinesAndNeverRunsTheFunction) {
  struct Case { const char* name; int priority; int cpu; std::string first; std::string second; };
  const std::string prio = "[oxbrin::Scheduler] Failed to set thread priority: root privilege is required";
  const std::string cpu = "[oxbrin::Scheduler] Failed to set CPU affinity: the specified core does not exist";
  const std::vector<Case> cases = {
      {"p100", 100, -1, "[oxbrin::Scheduler] Priority 100 is not suppoted by SCHED_FIFO nor SCHED_OTHER", prio},
      {"pneg", -1, -1, "[oxbrin::Scheduler] Priority -1 is not suppoted by SCHED_FIFO nor SCHED_OTHER", prio},
      {"cpu-2", 0, -2, "[oxbrin::Scheduler] Invalid CPU number: -2", cpu},
      {"cpu1023", 0, 1023, "[oxbrin::Scheduler] Failed to set pthread CPU affinity: " + std::string(strerror(EINVAL)), cpu},
      {"cpu5000", 0, 5000, "[oxbrin::Scheduler] Failed to set pthread CPU affinity: " + std::string(strerror(EINVAL)), cpu},
  };
  for (const auto& c : cases) {
    Probe probe;
    std::string console;
    EXPECT_EQ(RunProbe(PosixThread::Attr{c.name, c.priority, c.cpu}, probe, console).value, 300000) << c.name;
    EXPECT_FALSE(probe.ran) << c.name;
    EXPECT_TRUE(std::regex_match(console, std::regex(LinePattern("error", Literal(c.first)) +
                                                     LinePattern("error", Literal(c.second)))))
        << c.name << ": " << console;
  }
}

TEST(PosixThread, ExceptionOfTheFunctionIsContained) {
  SKIP_WITHOUT_MEMLOCK();
  struct Case { const char* name; std::function<NyrSt()> fn; const char* line; };
  const Case cases[] = {
      {"thrower", []() -> NyrSt { throw std::runtime_error("boom"); },
       "[oxbrin::Scheduler] Thread [thrower] ended by an exception: boom"},
      {"int", []() -> NyrSt { throw 42; }, "[oxbrin::Scheduler] Thread [int] ended by an unknown exception"},
  };
  for (const auto& c : cases) {
    PosixThread t({c.name, 0, -1});
    CoutCapture cap;
    ASSERT_EQ(t.create(c.fn).value, 100000) << c.name;
    EXPECT_EQ(t.join().value, 100000) << c.name;
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", Literal(c.line))))) << cap.text();
  }
}

// Catching everything must not swallow the unwind of a cancellation (the
// runtime would abort): the function's frames unwind and the thread ends.
TEST(PosixThread, CancellationStillUnwindsTheFunction) {
  SKIP_WITHOUT_MEMLOCK();
  std::atomic<bool> waiting{false}, unwound{false};
  struct OnUnwind {
    std::atomic<bool>& flag;
    ~OnUnwind() { flag = true; }
  };
  PosixThread t({"cancelled", 0, -1});
  CoutCapture cap;
  ASSERT_EQ(t.create([&]() -> NyrSt {
              OnUnwind guard{unwound};
              int state = 0;
              pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
              waiting = true;
              for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }).value,
            100000);
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  EXPECT_EQ(t.cancel().value, 100000);
  EXPECT_EQ(t.join().value, 100000);
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(cap.text(), "");
}

// The memory lock of a scheduler thread, as the kernel shows it.
#define SKIP_WITHOUT_LOCKED_MEMORY()                                                     \
  do {                                                                                   \
    SKIP_WITHOUT_MEMLOCK();                                                              \
    if (!oxbrin::scheduler::kLockMemory)                                                 \
      GTEST_SKIP() << "sanitizer builds leave the process's memory unlocked";            \
  } while (0)

// Pages of [addr, addr + size) not resident (mincore: for anonymous memory,
// whether the page is in memory at all).
std::size_t PagesNotResident(void* addr, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  if (mincore(addr, size, resident.data()) != 0) return resident.size();
  std::size_t missing = 0;
  for (unsigned char r : resident) missing += (r & 1) ? 0 : 1;
  return missing;
}

// The /proc/self/smaps entry of the mapping that holds addr.
struct Mapping {
  long rssKb = -1;
  bool locked = false;  // VmFlags "lo"
};
Mapping MappingAt(const void* addr) {
  const auto at = reinterpret_cast<unsigned long>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping found;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
      if (inside) break;
      inside = start <= at && at < end;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      found.rssKb = std::stol(line.substr(4));
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) found.locked = found.locked || flag == "lo";
    }
  }
  return found;
}

// Uses about `bytes` of the stack below the caller.
__attribute__((noinline)) unsigned UseStack(std::size_t bytes) {
  volatile unsigned char frame[4096];
  for (std::size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<unsigned char>(i);
  return frame[bytes % 64] + (bytes > sizeof frame ? UseStack(bytes - sizeof frame) : 0u);
}

long MinorFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A scheduler thread's stack has the kit's size and is all in memory before
// its function runs: the function can use most of it without one page fault.
TEST(PosixThread, TheThreadsWholeStackIsInMemoryBeforeItsFunctionRuns) {
  SKIP_WITHOUT_LOCKED_MEMORY();
  std::size_t size = 0;
  std::size_t missing = 0;
  long faults = -1;
  bool locked = false;
  PosixThread t({"stack", 0, -1});
  ASSERT_EQ(t.create([&]() {
              pthread_attr_t attr;
              void* low = nullptr;
              pthread_getattr_np(pthread_self(), &attr);
              pthread_attr_getstack(&attr, &low, &size);
              pthread_attr_destroy(&attr);
              missing = PagesNotResident(low, size);
              locked = MappingAt(low).locked;
              const long before = MinorFaultsOfThisThread();
              UseStack(size * 3 / 4);
              faults = MinorFaultsOfThisThread() - before;
              return Ok();
            }).value,
            100000);
  t.join();
  EXPECT_EQ(size, oxbrin::scheduler::kThreadStackSize);
  EXPECT_EQ(missing, 0u) << "pages of the stack not in memory";
  EXPECT_TRUE(locked);
  EXPECT_EQ(faults, 0) << "page faults while using 3/4 of the stack";
}

// Starting a scheduler thread locks every mapping, present and future, but
// faults in only the mapped files (code and data): memory nobody touched yet
// (a library thread's stack, a reserved pool) takes no memory until touched,
// and then stays locked.
TEST(PosixThread, MemoryLockLocksEverythingButFaultsInOnlyMappedFiles) {
  SKIP_WITHOUT_LOCKED_MEMORY();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // 32 MiB never touched, between two inaccessible pages so that it stays a
  // mapping of its own.
  const std::size_t anonSize = std::size_t{32} << 20;
  auto* region = static_cast<unsigned char*>(
      mmap(nullptr, anonSize + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  unsigned char* anon = region + page;
  ASSERT_EQ(mprotect(anon, anonSize, PROT_READ | PROT_WRITE), 0);
  // A 2 MiB file mapped but never read.
  char path[] = "/tmp/oxbrin_memlock_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  const std::size_t fileSize = std::size_t{2} << 20;
  const std::vector<char> data(fileSize, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  void* file = mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(file, MAP_FAILED);
  ASSERT_EQ(MappingAt(file).rssKb, 0);

  PosixThread t({"lock", 0, -1});
  ASSERT_EQ(t.create([]() { return Ok(); }).value, 100000);
  t.join();

  EXPECT_TRUE(MappingAt(anon).locked);
  EXPECT_EQ(PagesNotResident(anon, anonSize), anonSize / page) << "untouched memory faulted in";
  EXPECT_TRUE(MappingAt(file).locked);
  EXPECT_EQ(MappingAt(file).rssKb, static_cast<long>(fileSize / 1024)) << "file not faulted in";
  anon[0] = 1;
  EXPECT_EQ(PagesNotResident(anon, page), 0u);
  // Mapped after the lock: locked too.
  void* later = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(later, MAP_FAILED);
  EXPECT_TRUE(MappingAt(later).locked);
  munmap(later, page);
  munmap(file, fileSize);
  munmap(region, anonSize + 2 * page);
}

// The file of a semaphore name in /dev/shm.
std::string ShmFile(const Semaphore& s) { return "/dev/shm/sem." + s.systemName().substr(1); }

TEST(Semaphore, NamesAreUniquePerObjectAndRecogniseTheTask) {
  Semaphore a, b;
  ASSERT_EQ(a.init("StepTeleop[0]").value, 100000);
  ASSERT_EQ(b.init("StepTeleop[0]").value, 100000);
  EXPECT_EQ(a.name(), "StepTeleop[0]");
  EXPECT_NE(a.systemName(), b.systemName());
  const std::regex shape("/oxbrin\\." + std::to_string(getpid()) + "\\.\\d+\\.StepTeleop\\[0\\]");
  EXPECT_TRUE(std::regex_match(a.systemName(), shape)) << a.systemName();

  // Counts are separate: a post on one is not seen by the other.
  EXPECT_EQ(a.post().value, 100000);
  EXPECT_FALSE(b.tryWait());
  EXPECT_TRUE(a.tryWait());
  EXPECT_FALSE(a.tryWait());

  // A slash in a task name cannot escape /dev/shm.
  Semaphore slash;
  EXPECT_EQ(slash.init("a/b").value, 100000);
  EXPECT_EQ(slash.systemName().find('/', 1), std::string::npos);
}

// The name is gone as soon as the semaphore is open, so a process killed
// before its destructors run leaves no file behind; the semaphore itself
// works until it is closed, and closing it reports nothing.
TEST(Semaphore, NoNameStaysInTheSystem) {
  CoutCapture cap;
  {
    Semaphore s;
    ASSERT_EQ(s.init("Timer").value, 100000);
    EXPECT_NE(access(ShmFile(s).c_str(), F_OK), 0) << ShmFile(s);
    sem_t* other = sem_open(s.systemName().c_str(), 0);
    EXPECT_EQ(other, SEM_FAILED) << "the name can still be opened";
    if (other != SEM_FAILED) sem_close(other);
    EXPECT_EQ(s.post().value, 100000);
    EXPECT_EQ(s.wait().value, 100000);
  }
  EXPECT_EQ(cap.text(), "");
}

TEST(Semaphore, UnopenedHandleIsRefused) {
  Semaphore s;
  CoutCapture cap;
  EXPECT_EQ(s.wait().value, 300000);
  EXPECT_EQ(s.post().value, 300000);
  EXPECT_TRUE(std::regex_match(cap.text(), std::regex(LinePattern("error", "sem_wait\\(\\) failed: .+") +
                                                      LinePattern("error", "sem_post\\(\\) failed: .+"))))
      << cap.text();
}

namespace {
std::atomic<int> g_signals{0};
void OnSignal(int) { ++g_signals; }
}  // namespace

TEST(Semaphore, WaitResumesAfterSignals) {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;  // no SA_RESTART: sem_wait fails with EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old{};
  sigaction(SIGUSR2, &sa, &old);

  Semaphore s;
  ASSERT_EQ(s.init("eintr").value, 100000);
  std::atomic<int> result{0};
  std::thread waiter([&] { result = s.wait().value; });
  g_signals = 0;
  // One signal at a time: a signal sent before the previous one was handled
  // would merge with it (a loaded machine, or a sanitizer's deferred delivery).
  bool handled = true;
  for (int i = 1; i <= 5 && handled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(waiter.native_handle(), SIGUSR2);
    handled = WaitFor([i] { return g_signals.load() >= i; });
  }
  EXPECT_TRUE(handled) << g_signals.load() << " of 5 signals handled";
  EXPECT_EQ(result.load(), 0) << "wait returned on a signal";
  EXPECT_EQ(s.post().value, 100000);
  waiter.join();
  EXPECT_EQ(result.load(), 100000);
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(Semaphore, ACountLeftUnderTheNextNameIsNeverPickedUp) {
  // Names carry the process id and a sequence number; plant a semaphore with
  // a count where the next one will be made, as a crashed process with the
  // same id would have left it.
  Semaphore first;
  ASSERT_EQ(first.init("probe").value, 100000);
  const std::string prefix = "/oxbrin." + std::to_string(getpid()) + ".";
  const unsigned long seq = std::stoul(first.systemName().substr(prefix.size()));
  const std::string next = prefix + std::to_string(seq + 1) + ".StepTeleop[0]";
  sem_t* stale = sem_open(next.c_str(), O_CREAT, 0644, 5);
  ASSERT_NE(stale, SEM_FAILED);
  sem_close(stale);

  Semaphore s;
  ASSERT_EQ(s.init("StepTeleop[0]").value, 100000);
  ASSERT_EQ(s.systemName(), next);
  EXPECT_FALSE(s.tryWait()) << "the stale count was reused";
  EXPECT_NE(access(ShmFile(s).c_str(), F_OK), 0) << "the stale file stayed";
}
