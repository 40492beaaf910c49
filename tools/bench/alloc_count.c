/* alloc_count: an LD_PRELOAD shim for scripts/bench that counts heap allocations of a process.
 * Every malloc, calloc, realloc, memalign, posix_memalign and aligned_alloc call (operator new
 * ends in malloc) adds one to a counter; SIGUSR2 writes the counter, in decimal, to the file
 * named by ALLOC_COUNT_FILE, so that the bench reads it before and after a fixed number of flows.
 *
 *   gcc -shared -fPIC -O2 -o alloc_count.so alloc_count.c
 *   ALLOC_COUNT_FILE=/tmp/n LD_PRELOAD=./alloc_count.so program...; kill -USR2 PID; cat /tmp/n
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static unsigned long long count;
static char path[4096];

static void Count(void) { __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  Count();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  Count();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

static void Dump(int sig) {
  (void)sig;
  int saved = errno;
  char text[32];
  int i = sizeof text;
  unsigned long long v = __atomic_load_n(&count, __ATOMIC_RELAXED);
  text[--i] = '\n';
  do {
    text[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t r = write(fd, text + i, sizeof text - (size_t)i);
    (void)r;
    close(fd);
  }
  errno = saved;
}

__attribute__((constructor)) static void Init(void) {
  const char* p = getenv("ALLOC_COUNT_FILE");
  if (!p || strlen(p) >= sizeof path) return;
  strcpy(path, p);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Dump;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, NULL);
}
