/* pthread_mutex_clocklock for ThreadSanitizer runs with GCC 12's runtime.
 *
 * GCC 12's libtsan intercepts pthread_mutex_timedlock but not
 * pthread_mutex_clocklock (glibc 2.30), which libstdc++ uses for
 * std::timed_mutex::try_lock_for/try_lock_until on the steady clock, and
 * which Fast DDS calls all over. TSan then never sees those locks taken, but
 * sees them released: it reports "unlock of an unlocked mutex", and races on
 * everything such a mutex protects, by the thousand.
 *
 * Preloaded by scripts/sanitize.sh, this definition takes the place of glibc's
 * and forwards to pthread_mutex_timedlock, which TSan does intercept, with the
 * deadline moved to the real-time clock. The locks become visible, so nothing
 * needs to be suppressed for this gap of the runtime.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime) {
  if (abstime->tv_nsec < 0 || abstime->tv_nsec >= 1000000000L) return EINVAL;
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  /* real-time deadline = now (real) + (deadline - now) (monotonic) */
  long long ns = (long long)(abstime->tv_sec - mono.tv_sec) * 1000000000LL +
                 (abstime->tv_nsec - mono.tv_nsec);
  struct timespec deadline = real;
  long long total = (long long)deadline.tv_nsec + ns;
  deadline.tv_sec += (time_t)(total / 1000000000LL);
  total %= 1000000000LL;
  if (total < 0) {
    total += 1000000000LL;
    deadline.tv_sec -= 1;
  }
  deadline.tv_nsec = (long)total;
  return pthread_mutex_timedlock(mutex, &deadline);
}
