#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>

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
