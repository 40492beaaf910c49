/* Drives quarl.so as the desktop application does: a SOCKS proxy configuration through Start serves
 * curl, Stop closes the port, and many Start/Stop cycles leave no descriptor or thread behind.
 *
 *   quarl_so_socks_test path/to/quarl.so PROXY_PORT WEB_PORT SHA256_OF_/big.bin */

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char* (*start_fn)(const void*, int);
static char* (*stop_fn)(void);
static void (*free_string_fn)(char*);

static int failures = 0;

#define CHECK(cond, ...)                                                 \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                      \
      fputc('\n', stderr);                                               \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Whether the call succeeded (an empty text); prints the error otherwise. */
static int ok(const char* what, char* got) {
  int good = got != NULL && got[0] == '\0';
  CHECK(good, "%s: %s", what, got ? got : "NULL");
  if (got) free_string_fn(got);
  return good;
}

/* ---- a few protobuf wire-format writers, enough for one configuration ---- */

static size_t put_varint(unsigned char* out, unsigned long v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = (unsigned char)(v | 0x80);
    v >>= 7;
  }
  out[n++] = (unsigned char)v;
  return n;
}

static size_t put_bytes(unsigned char* out, unsigned field, const void* b, size_t len) {
  size_t n = put_varint(out, (field << 3) | 2);
  n += put_varint(out + n, len);
  memcpy(out + n, b, len);
  return n + len;
}

static size_t put_uint(unsigned char* out, unsigned field, unsigned long v) {
  size_t n = put_varint(out, field << 3);
  return n + put_varint(out + n, v);
}

/* TmConfig { inbound_manager { handlers { address, tag, port, protocol: SocksServerConfig {} } } }:
 * no outbound (the default direct one) and no rules. */
static size_t socks_config(unsigned char* out, int port) {
  static const char kSocks[] = "type.googleapis.com/kivo.proxy.socks.SocksServerConfig";
  unsigned char any[128], handler[256], manager[300];
  size_t a = put_bytes(any, 1, kSocks, strlen(kSocks));
  size_t h = put_bytes(handler, 1, "127.0.0.1", 9);
  h += put_bytes(handler + h, 2, "socks-in", 8);
  h += put_uint(handler + h, 3, (unsigned long)port);
  h += put_bytes(handler + h, 7, any, a);
  size_t m = put_bytes(manager, 1, handler, h);
  return put_bytes(out, 1, manager, m);
}

/* ---- what the process holds ---- */

static int count_entries(const char* path) {
  DIR* d = opendir(path);
  if (d == NULL) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

/* Open descriptors, the one of the listing itself not counted. */
static int fds(void) { return count_entries("/proc/self/fd") - 1; }
static int threads(void) { return count_entries("/proc/self/task"); }

/* 0 when the port accepts a connection, else the errno of the attempt. */
static int try_connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(s, (struct sockaddr*)&a, sizeof a) == 0 ? 0 : errno;
  close(s);
  return rc;
}

/* Downloads the file through the proxy with curl and compares its digest. */
static void download(const char* what, int proxy, int web, const char* want) {
  char cmd[512], got[128] = "";
  snprintf(cmd, sizeof cmd,
           "curl --fail --silent --show-error --max-time 120 --socks5-hostname 127.0.0.1:%d "
           "http://127.0.0.1:%d/big.bin | sha256sum",
           proxy, web);
  FILE* p = popen(cmd, "r");
  CHECK(p != NULL, "%s: popen failed", what);
  if (p == NULL) return;
  if (fgets(got, sizeof got, p) == NULL) got[0] = '\0';
  pclose(p);
  CHECK(strncmp(got, want, 64) == 0, "%s: digest %.64s, want %s", what, got, want);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s path/to/quarl.so PROXY_PORT WEB_PORT SHA256\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&start_fn = dlsym(lib, "Start");
  *(void**)&stop_fn = dlsym(lib, "Stop");
  *(void**)&free_string_fn = dlsym(lib, "FreeString");
  if (!start_fn || !stop_fn || !free_string_fn) {
    fprintf(stderr, "missing exports\n");
    return 1;
  }
  int proxy = atoi(argv[2]), web = atoi(argv[3]);
  const char* want = argv[4];
  unsigned char cfg[512];
  size_t n = socks_config(cfg, proxy);

  /* The first Start also starts the core's thread pool, which stays for the life of the process:
   * the counts are taken after one full cycle. */
  if (!ok("Start", start_fn(cfg, (int)n))) return 1;
  download("through Start", proxy, web, want);
  ok("Stop", stop_fn());
  CHECK(try_connect(proxy) == ECONNREFUSED, "after Stop the port still answers (%d)",
        try_connect(proxy));

  int fd0 = fds(), th0 = threads();
  for (int i = 0; i < 100; ++i) {
    if (!ok("Start (cycle)", start_fn(cfg, (int)n))) break;
    CHECK(try_connect(proxy) == 0, "cycle %d: the port does not listen", i);
    if (!ok("Stop (cycle)", stop_fn())) break;
    CHECK(try_connect(proxy) == ECONNREFUSED, "cycle %d: the port answers after Stop", i);
  }
  /* Sessions that end on their own after Stop (the download's, before the first count) may hold a
   * descriptor for a moment: wait for the counts to come back (up to 10 s) rather than for a fixed
   * time. A leak of one descriptor or thread per cycle would leave a hundred more. */
  int fd1 = fds(), th1 = threads();
  for (int i = 0; i < 1000 && (fd1 > fd0 || th1 > th0); ++i) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
    fd1 = fds();
    th1 = threads();
  }
  CHECK(fd1 <= fd0, "open descriptors: %d before the cycles, %d after", fd0, fd1);
  CHECK(th1 <= th0, "threads: %d before the cycles, %d after", th0, th1);

  /* Still serving after all that. */
  if (ok("Start (last)", start_fn(cfg, (int)n))) {
    download("after the cycles", proxy, web, want);
    ok("Stop (last)", stop_fn());
  }
  /* A normal exit: the library's static objects are destroyed after Stop has let the stopped
   * client's tasks end. */
  fflush(stdout);
  fflush(stderr);
  if (failures) {
    fprintf(stderr, "%d failure(s)\n", failures);
    exit(1);
  }
  printf("quarl.so served curl; 100 Start/Stop cycles: %d/%d descriptors, %d/%d threads\n", fd0,
         fd1, th0, th1);
  fflush(stdout);
  exit(0);
}
