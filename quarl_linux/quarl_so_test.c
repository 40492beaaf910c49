/* Loads quarl.so by path, as the desktop application does, and calls every export. */

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  void* r0;
  int r1;
  char* r2;
} GenerateTlsReturn;

static char* (*start_fn)(const void*, int);
static char* (*stop_fn)(void);
static char* (*start_api_fn)(const void*, int);
static GenerateTlsReturn (*generate_tls_fn)(void);
static void (*free_string_fn)(char*);
static void (*free_bytes_fn)(void*);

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

/* Calls an export that returns a string, compares it with `want` (NULL: any non-empty text)
 * and frees it. */
static void expect_text(const char* what, char* got, const char* want) {
  CHECK(got != NULL, "%s returned NULL", what);
  if (got == NULL) return;
  if (want == NULL) {
    CHECK(got[0] != '\0', "%s: want an error text, got success", what);
  } else {
    CHECK(strcmp(got, want) == 0, "%s: want \"%s\", got \"%s\"", what, want, got);
  }
  free_string_fn(got);
}

static void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "missing export %s: %s\n", name, dlerror());
    exit(1);
  }
  return p;
}

/* A length-delimited field: tag, one- or two-byte length, bytes. */
static size_t put_field(unsigned char* out, unsigned field, const char* s) {
  size_t n = 0, len = strlen(s);
  unsigned tag = (field << 3) | 2;
  while (tag >= 0x80) {
    out[n++] = (unsigned char)(tag | 0x80);
    tag >>= 7;
  }
  out[n++] = (unsigned char)tag;
  if (len >= 0x80) {
    out[n++] = (unsigned char)(len | 0x80);
    out[n++] = (unsigned char)(len >> 7);
  } else {
    out[n++] = (unsigned char)len;
  }
  memcpy(out + n, s, len);
  return n + len;
}

/* Reads field `field` (length-delimited) out of an encoded message. */
static int get_field(const unsigned char* p, size_t n, unsigned field, const unsigned char** val,
                     size_t* len) {
  size_t i = 0;
  while (i < n) {
    unsigned long tag = 0, l = 0;
    int shift = 0;
    while (i < n && (p[i] & 0x80)) tag |= (unsigned long)(p[i++] & 0x7f) << shift, shift += 7;
    if (i >= n) return 0;
    tag |= (unsigned long)p[i++] << shift;
    if ((tag & 7) != 2) return 0;
    shift = 0;
    while (i < n && (p[i] & 0x80)) l |= (unsigned long)(p[i++] & 0x7f) << shift, shift += 7;
    if (i >= n) return 0;
    l |= (unsigned long)p[i++] << shift;
    if (i + l > n) return 0;
    if ((tag >> 3) == field) {
      *val = p + i;
      *len = l;
      return 1;
    }
    i += l;
  }
  return 0;
}

static int count_lines(const unsigned char* p, size_t n) {
  int lines = 0;
  for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';
  return lines;
}

static void test_generate_tls(void) {
  GenerateTlsReturn r = generate_tls_fn();
  CHECK(r.r2 != NULL && r.r2[0] == '\0', "GenerateTls error: %s", r.r2 ? r.r2 : "(null)");
  CHECK(r.r0 != NULL && r.r1 > 0, "GenerateTls returned %d bytes", r.r1);
  const unsigned char *cert_pem = NULL, *key_pem = NULL;
  size_t cert_len = 0, key_len = 0;
  CHECK(get_field(r.r0, (size_t)r.r1, 1, &cert_pem, &cert_len), "no certificate field");
  CHECK(get_field(r.r0, (size_t)r.r1, 2, &key_pem, &key_len), "no key field");
  if (cert_pem && key_pem) {
    CHECK(count_lines(cert_pem, cert_len) == 3, "certificate is not three lines");
    CHECK(count_lines(key_pem, key_len) == 3, "key is not three lines");
    CHECK(key_len > 27 && memcmp(key_pem, "-----BEGIN PRIVATE KEY-----\n", 28) == 0,
          "key label is not PRIVATE KEY");
    BIO* cb = BIO_new_mem_buf(cert_pem, (int)cert_len);
    BIO* kb = BIO_new_mem_buf(key_pem, (int)key_len);
    X509* x = PEM_read_bio_X509(cb, NULL, NULL, NULL);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, NULL, NULL, NULL);
    CHECK(x != NULL, "OpenSSL cannot load the certificate");
    CHECK(k != NULL, "OpenSSL cannot load the key");
    if (x && k) {
      CHECK(X509_check_private_key(x, k) == 1, "key does not match the certificate");
      CHECK(X509_verify(x, k) == 1, "certificate does not verify with its own key");
      int days = 0, secs = 0;
      CHECK(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)) == 1,
            "bad validity");
      CHECK(days == 730 && secs == 0, "validity is %d days %d s, want 17520 hours", days, secs);
    }
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
  free_bytes_fn(r.r0);
  free_string_fn(r.r2);
}

static char* read_file(const char* path) {
  static char buf[4096];
  FILE* f = fopen(path, "r");
  if (!f) return NULL;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  buf[n] = '\0';
  fclose(f);
  return buf;
}

static void test_start_stop(const char* dir) {
  /* Zero bytes: an empty configuration with the defaults. */
  expect_text("Start(empty)", start_fn(NULL, 0), "");
  expect_text("second Start", start_fn(NULL, 0), "close current instance first");
  expect_text("Stop", stop_fn(), "");
  expect_text("Stop again", stop_fn(), "");

  /* The caller's buffer may go as soon as the call returns. */
  unsigned char* junk = malloc(3);
  memcpy(junk, "\xff\xff\xff", 3);
  expect_text("Start(junk)", start_fn(junk, 3), NULL);
  free(junk);
  expect_text("Start after junk", start_fn(NULL, 0), "");
  expect_text("Stop after junk", stop_fn(), "");
  expect_text("Start(negative length)", start_fn(NULL, -1), NULL);

  /* Standard error goes to the file while the instance runs, and comes back after Stop. */
  char capture[512], before[512];
  snprintf(capture, sizeof capture, "%s/stderr.txt", dir);
  snprintf(before, sizeof before, "%s/before.txt", dir);
  int saved = dup(2);
  int bfd = open(before, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(bfd, 2);
  close(bfd);
  unsigned char cfg[600];
  size_t n = put_field(cfg, 31, capture); /* redirect_std_err */
  expect_text("Start(redirect)", start_fn(cfg, (int)n), "");
  write(2, "during\n", 7);
  expect_text("Stop(redirect)", stop_fn(), "");
  write(2, "after\n", 6);

  /* A build that fails puts standard error back too. */
  size_t m = put_field(cfg, 31, capture);
  m += put_field(cfg + m, 15, "\x10\x01"); /* grpc with a port: TLS, but no authority given */
  expect_text("Start(grpc)", start_fn(cfg, (int)m),
              "failed to create grpc server: failed to parse CA certificate");
  write(2, "after failure\n", 14);
  dup2(saved, 2);
  close(saved);

  const char* got = read_file(capture);
  CHECK(got && strcmp(got, "") == 0, "capture after the failed start: \"%s\"", got ? got : "");
  got = read_file(before);
  CHECK(got && strcmp(got, "after\nafter failure\n") == 0, "earlier target got \"%s\"",
        got ? got : "");
}

/* A length-delimited field whose bytes may hold zeros. */
static size_t put_bytes(unsigned char* out, unsigned field, const void* data, size_t len) {
  size_t n = 0;
  out[n++] = (unsigned char)((field << 3) | 2);
  size_t l = len;
  while (l >= 0x80) {
    out[n++] = (unsigned char)(l | 0x80);
    l >>= 7;
  }
  out[n++] = (unsigned char)l;
  memcpy(out + n, data, len);
  return n + len;
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

static int open_fds(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

static int connects(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof sa.sun_path) return 0;
  memcpy(sa.sun_path, path, len + 1);
  int ok = connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

/* The control socket of an instance: there while it runs, 0600, gone after Stop, and many
 * starts and stops leave no descriptor behind. */
static void test_control_socket(const char* dir) {
  char path[512];
  snprintf(path, sizeof path, "%s/grpc.sock", dir);
  unsigned char sub[600], cfg[700];
  size_t k = put_field(sub, 1, path); /* GrpcConfig.address */
  sub[k] = '\0';
  size_t n = put_field(cfg, 15, (const char*)sub); /* grpc */
  n += put_field(cfg + n, 36, "");                 /* grpc_service */
  int base = -1;
  for (int i = 0; i < 200; ++i) {
    char what[64];
    snprintf(what, sizeof what, "Start(control) %d", i);
    expect_text(what, start_fn(cfg, (int)n), "");
    struct stat st;
    if (i == 0) {
      CHECK(lstat(path, &st) == 0 && S_ISSOCK(st.st_mode), "no control socket at %s", path);
      CHECK((st.st_mode & 0777) == 0600, "control socket mode %o", st.st_mode & 0777);
      CHECK(connects(path), "cannot connect to the control socket");
    }
    snprintf(what, sizeof what, "Stop(control) %d", i);
    expect_text(what, stop_fn(), "");
    CHECK(lstat(path, &st) != 0, "control socket still there after Stop %d", i);
    if (i == 9) base = open_fds();
  }
  int now = open_fds();
  CHECK(now <= base, "open descriptors grew from %d to %d over the starts and stops", base, now);
}

static void test_api_server(const char* dir) {
  expect_text("StartApiServer(junk)", start_api_fn("\xff\xff", 2), NULL);
  char sock1[512], crt1[520], sock2[512], crt2[520];
  snprintf(sock1, sizeof sock1, "%s/api1.sock", dir);
  snprintf(crt1, sizeof crt1, "%s.crt", sock1);
  snprintf(sock2, sizeof sock2, "%s/api2.sock", dir);
  snprintf(crt2, sizeof crt2, "%s.crt", sock2);
  unsigned char cfg[4096];
  size_t n = put_field(cfg, 1, sock1);
  /* No client certificate to accept: nothing starts, nothing listens. */
  expect_text("StartApiServer(no client cert)", start_api_fn(cfg, (int)n),
              "failed to parse CA certificate");
  CHECK(!exists(sock1) && !exists(crt1), "a failed start left files behind");

  GenerateTlsReturn tls = generate_tls_fn();
  const unsigned char* cert_pem = NULL;
  size_t cert_len = 0;
  CHECK(get_field(tls.r0, (size_t)tls.r1, 1, &cert_pem, &cert_len), "no certificate field");
  size_t m = n + put_bytes(cfg + n, 9, cert_pem, cert_len);
  expect_text("StartApiServer", start_api_fn(cfg, (int)m), "");
  struct stat st;
  CHECK(stat(crt1, &st) == 0 && (st.st_mode & 0777) == 0600,
        "certificate file missing or not 0600");
  CHECK(exists(sock1), "no socket");
  expect_text("StartApiServer again", start_api_fn(cfg, (int)m), "");
  CHECK(exists(sock1) && exists(crt1), "the restarted server has no socket or certificate");

  /* A start elsewhere stops the first server, whose files go. */
  size_t k = put_field(cfg, 1, sock2);
  k += put_bytes(cfg + k, 9, cert_pem, cert_len);
  expect_text("StartApiServer(second path)", start_api_fn(cfg, (int)k), "");
  CHECK(!exists(sock1) && !exists(crt1), "the stopped server left its socket or certificate");
  CHECK(exists(sock2) && exists(crt2), "the second server has no socket or certificate");
  /* A failed restart leaves none serving. */
  expect_text("StartApiServer(failing)", start_api_fn(cfg, (int)n),
              "failed to parse CA certificate");
  CHECK(!exists(sock2) && !exists(crt2), "the failed restart left the old server's files");
  free_bytes_fn(tls.r0);
  free_string_fn(tls.r2);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/quarl.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&start_fn = must_sym(lib, "Start");
  *(void**)&stop_fn = must_sym(lib, "Stop");
  *(void**)&start_api_fn = must_sym(lib, "StartApiServer");
  *(void**)&generate_tls_fn = must_sym(lib, "GenerateTls");
  *(void**)&free_string_fn = must_sym(lib, "FreeString");
  *(void**)&free_bytes_fn = must_sym(lib, "FreeBytes");

  char dir[] = "/tmp/quarl_so_test_XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  test_generate_tls();
  test_start_stop(dir);
  test_control_socket(dir);
  test_api_server(dir);

  char cmd[600];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  if (system(cmd) != 0) ++failures;
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("all exports behave\n");
  return 0;
}
