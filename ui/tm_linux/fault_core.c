/* A stand-in for quarl.so with the same six functions, for what the real core cannot be made to
 * do: fail with a text outside ASCII, fail to make a certificate, and block in Start until the test
 * lets it go. Tests only.
 *
 * Behaviour is read from the environment at each call:
 *   KIVO_FAULT_LOG    a file to which every call appends its name, one per line;
 *   KIVO_FAULT_GATE   a FIFO: Start opens it for reading and returns once its writer closes it.
 * Without a gate, Start fails with FAULT_START_TEXT. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* UTF-8: Cyrillic, CJK and a symbol outside the Basic Multilingual Plane. */
#define FAULT_START_TEXT "не удалось запустить ядро: 端口被占用 \xF0\x9F\x94\x8C"
#define FAULT_API_TEXT "сервер API: 证书无效"
#define FAULT_TLS_TEXT "нет случайных чисел: 随机数不足"

struct GenerateTls_return {
  void* r0;
  int r1;
  char* r2;
};

static void Note(const char* what) {
  const char* path = getenv("KIVO_FAULT_LOG");
  if (path == NULL || *path == '\0') return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", what);
  fclose(f);
}

static char* Text(const char* s) {
  size_t n = strlen(s) + 1;
  char* out = malloc(n);
  if (out != NULL) memcpy(out, s, n);
  return out;
}

EXPORT char* Start(const void* config, int length) {
  (void)config;
  (void)length;
  Note("Start");
  const char* gate = getenv("KIVO_FAULT_GATE");
  if (gate != NULL && *gate != '\0') {
    int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
    Note("Start released");
    return Text("");
  }
  return Text(FAULT_START_TEXT);
}

EXPORT char* Stop(void) {
  Note("Stop");
  return Text("");
}

EXPORT char* StartApiServer(const void* config, int length) {
  (void)config;
  (void)length;
  Note("StartApiServer");
  return Text(FAULT_API_TEXT);
}

EXPORT struct GenerateTls_return GenerateTls(void) {
  Note("GenerateTls");
  struct GenerateTls_return r = {NULL, 0, Text(FAULT_TLS_TEXT)};
  return r;
}

EXPORT void FreeString(char* s) {
  Note("FreeString");
  free(s);
}

EXPORT void FreeBytes(void* p) {
  Note("FreeBytes");
  free(p);
}
