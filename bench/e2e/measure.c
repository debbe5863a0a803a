/* kavrix-bench-measure: runs one program and tells what it cost.
 *
 *   kavrix-bench-measure OUT PROGRAM [ARGS...]
 *
 * Appends one line to OUT: "wall_us user_us sys_us maxrss_kb exit", the
 * wall time from fork to reaping, the CPU time and peak resident set of the
 * program (wait4's rusage of that one child), and its exit status. The
 * program's own output goes where ours does. Exits with the program's status.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long usec(const struct timeval *tv) {
  return (long long)tv->tv_sec * 1000000LL + tv->tv_usec;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kavrix-bench-measure OUT PROGRAM [ARGS...]\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 2;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long wall =
      (long long)(t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
  FILE *out = fopen(argv[1], "a");
  if (!out) return 2;
  fprintf(out, "%lld %lld %lld %ld %d\n", wall, usec(&ru.ru_utime), usec(&ru.ru_stime),
          ru.ru_maxrss, code);
  fclose(out);
  return code;
}
