// An HTTP/3 front end on Debian's quic-go for end-to-end tests of HTTP/3 clients: every request
// that arrives over HTTP/3 is passed on to one backend over cleartext HTTP/2 (prior knowledge),
// with its body streamed as it comes, and the backend's answer is streamed back, each piece
// flushed at once, so an upload and its answer can run at the same time.
//
// quic-go reads a request that carries no Content-Length as one of length 0; such a request (other
// than a GET) is passed on as one of unknown length, its body still streamed.
//
//	h3_front ADDR CERT_PEM KEY_PEM BACKEND
//
// Prints "listening PORT" once it serves, and "request METHOD PATH" for each request.
package main

import (
	"crypto/tls"
	"fmt"
	"net"
	"net/http"
	"os"
	"sync"

	"github.com/lucas-clemente/quic-go/http3"
	"golang.org/x/net/http2"
)

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: h3_front ADDR CERT_PEM KEY_PEM BACKEND")
		os.Exit(2)
	}
	addr, certFile, keyFile, backend := os.Args[1], os.Args[2], os.Args[3], os.Args[4]
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	udp, err := net.ListenPacket("udp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	tr := &http2.Transport{
		AllowHTTP: true,
		DialTLS: func(network, _ string, _ *tls.Config) (net.Conn, error) {
			return net.Dial(network, backend)
		},
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		say("request %s %s", r.Method, r.URL.Path)
		req, err := http.NewRequestWithContext(r.Context(), r.Method,
			"http://"+backend+r.URL.RequestURI(), r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		req.Host = r.Host
		for k, v := range r.Header {
			req.Header[k] = v
		}
		switch {
		case r.Method == http.MethodGet:
			req.Body = http.NoBody
			req.ContentLength = 0
		case r.Header.Get("Content-Length") == "":
			req.ContentLength = -1
		default:
			req.ContentLength = r.ContentLength
		}
		resp, err := tr.RoundTrip(req)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		defer resp.Body.Close()
		for k, v := range resp.Header {
			w.Header()[k] = v
		}
		w.WriteHeader(resp.StatusCode)
		flusher, _ := w.(http.Flusher)
		if flusher != nil {
			flusher.Flush()
		}
		buf := make([]byte, 32*1024)
		for {
			n, err := resp.Body.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					return
				}
				if flusher != nil {
					flusher.Flush()
				}
			}
			if err != nil {
				return
			}
		}
	})
	srv := &http3.Server{
		Handler:   handler,
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}},
	}
	say("listening %d", udp.LocalAddr().(*net.UDPAddr).Port)
	if err := srv.Serve(udp); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
