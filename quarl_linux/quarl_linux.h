#ifndef QUARL_LINUX_QUARL_LINUX_H_
#define QUARL_LINUX_QUARL_LINUX_H_

/* The C interface of quarl.so.
 *
 * Every returned string, the empty one too, and the byte block of GenerateTls are allocated with
 * the C allocator and belong to the caller, who hands them back exactly once through FreeString
 * and FreeBytes. Input buffers stay the caller's: the library copies what it keeps before it
 * returns. An empty string means success; any other text is the error. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GenerateTls_return {
  void* r0; /* the encoded kivo.transport.security.tls.Certificate, or NULL */
  int r1;   /* its length in bytes */
  char* r2; /* empty on success, else the error text */
} GenerateTls_return;

/* Builds and starts the instance from a binary kivo.TmConfig ("close current instance first"
 * while one runs). Start sets SIGPIPE to be ignored when the host left it at its default, so that
 * a closed pipe is a write error rather than the end of the host; a disposition the host chose is
 * kept. A failed Start, whatever the cause, leaves the process as it found it: standard error,
 * open descriptors, log output and SIGPIPE. */
char* Start(const void* config, int length);
/* Closes the running instance; nothing to do is success. */
char* Stop(void);
/* Starts the application API server from a binary kivo.api.ApiServerConfig, stopping the one
 * started before (its socket and certificate file go); a failed start leaves none serving. On a
 * Unix socket the server's certificate is written beside it, to the socket path plus ".crt"
 * (mode 0600), before the socket listens; clients must present one of the certificates given in
 * client_cert. */
char* StartApiServer(const void* config, int length);
/* A self-signed certificate valid from a year ago to a year ahead, with its PKCS #8 key, as
 * single-line PEM texts in a Certificate message. */
GenerateTls_return GenerateTls(void);
void FreeString(char* s);
void FreeBytes(void* b);

#ifdef __cplusplus
}
#endif

#endif /* QUARL_LINUX_QUARL_LINUX_H_ */
