/* A host of quarl.so for the API server's tests: loads the library by path, as the desktop does,
 * and runs one command per line of standard input, answering one line on standard output.
 *
 *   tls           -> "ok <hex of GenerateTls's Certificate message>" or "error <text>"
 *   start <hex>   -> StartApiServer with the decoded bytes: "ok" or "error <text>"
 *   fds           -> "ok <number of open descriptors>"
 *   quit          -> exits 0
 */

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  void* r0;
  int r1;
  char* r2;
} GenerateTlsReturn;

static char* (*start_api_fn)(const void*, int);
static GenerateTlsReturn (*generate_tls_fn)(void);
static void (*free_string_fn)(char*);
static void (*free_bytes_fn)(void*);

static void* must_sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "missing export %s: %s\n", name, dlerror());
    exit(1);
  }
  return p;
}

static int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static int count_fds(void) {
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1; /* the directory's own descriptor */
}

/* The text on one line: line feeds would end the answer early. */
static void print_text(const char* s) {
  for (; *s; ++s) putchar(*s == '\n' ? ' ' : *s);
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
  *(void**)&start_api_fn = must_sym(lib, "StartApiServer");
  *(void**)&generate_tls_fn = must_sym(lib, "GenerateTls");
  *(void**)&free_string_fn = must_sym(lib, "FreeString");
  *(void**)&free_bytes_fn = must_sym(lib, "FreeBytes");

  size_t cap = 1 << 20;
  char* line = malloc(cap);
  unsigned char* bytes = malloc(cap / 2);
  while (fgets(line, (int)cap, stdin) != NULL) {
    size_t len = strcspn(line, "\r\n");
    line[len] = '\0';
    if (strcmp(line, "quit") == 0) break;
    if (strcmp(line, "tls") == 0) {
      GenerateTlsReturn r = generate_tls_fn();
      if (r.r2 != NULL && r.r2[0] != '\0') {
        printf("error ");
        print_text(r.r2);
        putchar('\n');
      } else {
        printf("ok ");
        for (int i = 0; i < r.r1; ++i) printf("%02x", ((unsigned char*)r.r0)[i]);
        putchar('\n');
      }
      if (r.r0) free_bytes_fn(r.r0);
      free_string_fn(r.r2);
    } else if (strncmp(line, "start", 5) == 0) {
      const char* hex = line[5] == ' ' ? line + 6 : line + 5;
      size_t n = strlen(hex) / 2;
      int bad = 0;
      for (size_t i = 0; i < n; ++i) {
        int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) bad = 1;
        bytes[i] = (unsigned char)(hi * 16 + lo);
      }
      if (bad) {
        printf("error bad hex\n");
      } else {
        char* err = start_api_fn(bytes, (int)n);
        if (err[0] == '\0') {
          printf("ok\n");
        } else {
          printf("error ");
          print_text(err);
          putchar('\n');
        }
        free_string_fn(err);
      }
    } else if (strcmp(line, "fds") == 0) {
      printf("ok %d\n", count_fds());
    } else {
      printf("error unknown command\n");
    }
    fflush(stdout);
  }
  free(line);
  free(bytes);
  return 0;
}
