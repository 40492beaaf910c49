// A QUIC client on Debian's quic-go, for end-to-end tests of our server: it dials with ALPN h3,
// prints "handshake complete alpn=PROTO", waits briefly for what the server sends once the
// handshake is done (its HANDSHAKE_DONE), and closes with H3_NO_ERROR (0x100).
//
//	quic_go_client ADDR SNI CA_PEM [KEYLOG]
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func fail(args ...interface{}) {
	fmt.Fprintln(os.Stderr, args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 4 {
		fmt.Fprintln(os.Stderr, "usage: quic_go_client ADDR SNI CA_PEM [KEYLOG]")
		os.Exit(2)
	}
	pem, err := os.ReadFile(os.Args[3])
	if err != nil {
		fail(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no certificate in", os.Args[3])
	}
	conf := &tls.Config{ServerName: os.Args[2], RootCAs: pool, NextProtos: []string{"h3"}}
	if len(os.Args) > 4 {
		f, err := os.OpenFile(os.Args[4], os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0600)
		if err != nil {
			fail(err)
		}
		defer f.Close()
		conf.KeyLogWriter = f
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, os.Args[1], conf, &quic.Config{})
	if err != nil {
		fail("dial:", err)
	}
	fmt.Printf("handshake complete alpn=%s\n", conn.ConnectionState().TLS.NegotiatedProtocol)
	// The server opens no stream: this only gives its packets after the handshake time to come.
	wait, stop := context.WithTimeout(context.Background(), 500*time.Millisecond)
	defer stop()
	conn.AcceptUniStream(wait)
	conn.CloseWithError(0x100, "")
}
