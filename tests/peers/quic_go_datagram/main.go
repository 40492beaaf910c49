// A QUIC datagram echo on Debian's quic-go (EnableDatagrams), for end-to-end tests of our QUIC.
//
//	quic_go_datagram server ADDR CERT_PEM KEY_PEM
//	    prints "listening PORT"; every datagram of every connection goes back as it came.
//	quic_go_datagram client ADDR SNI CA_PEM
//	    sends the sizes 1, 2, ... each with its own pattern, waits for each echo and compares it,
//	    until quic-go refuses a size; prints "echoed 1..N" and "refused N+1: REASON", exits 0.
//	quic_go_datagram flood ADDR SNI CA_PEM SIZE SECONDS
//	    sends datagrams of SIZE for SECONDS while counting the echoes; prints
//	    "sent S echoed E per_second R".
//
// ALPN "dgram-echo".
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"net"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const alpn = "dgram-echo"

func fail(args ...interface{}) {
	fmt.Fprintln(os.Stderr, args...)
	os.Exit(1)
}

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7 + n*13 + i>>8)
	}
	return b
}

func config() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second}
}

func serve(addr, certFile, keyFile string) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fail(err)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	ln, err := quic.ListenAddr(addr, tc, config())
	if err != nil {
		fail(err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.UDPAddr).Port)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		go func() {
			for {
				m, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				if err := conn.SendMessage(m); err != nil {
					fmt.Fprintf(os.Stderr, "echo of %d bytes failed: %v\n", len(m), err)
				}
			}
		}()
	}
}

func dial(addr, sni, caFile string) quic.Connection {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		fail(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no certificate in", caFile)
	}
	tc := &tls.Config{ServerName: sni, RootCAs: pool, NextProtos: []string{alpn}}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, tc, config())
	if err != nil {
		fail("dial:", err)
	}
	return conn
}

// receive waits for one datagram, or gives up after a second.
func receive(conn quic.Connection) ([]byte, error) {
	got := make(chan []byte, 1)
	errs := make(chan error, 1)
	go func() {
		m, err := conn.ReceiveMessage()
		if err != nil {
			errs <- err
			return
		}
		got <- m
	}()
	select {
	case m := <-got:
		return m, nil
	case err := <-errs:
		return nil, err
	case <-time.After(time.Second):
		return nil, fmt.Errorf("no echo within a second")
	}
}

func sweep(conn quic.Connection) {
	for n := 1; ; n++ {
		p := pattern(n)
		if err := conn.SendMessage(p); err != nil {
			fmt.Printf("echoed 1..%d\nrefused %d: %v\n", n-1, n, err)
			conn.CloseWithError(0, "")
			return
		}
		// A datagram may be lost even here: one more try before giving up on a size.
		m, err := receive(conn)
		if err != nil {
			if err2 := conn.SendMessage(p); err2 == nil {
				m, err = receive(conn)
			}
		}
		if err != nil {
			fail(fmt.Sprintf("size %d: %v", n, err))
		}
		if !bytes.Equal(m, p) {
			fail(fmt.Sprintf("size %d: the echo differs (%d bytes back)", n, len(m)))
		}
	}
}

func flood(conn quic.Connection, size int, seconds float64) {
	echoed := make(chan int)
	go func() {
		n := 0
		for {
			if _, err := conn.ReceiveMessage(); err != nil {
				echoed <- n
				return
			}
			n++
		}
	}()
	p := pattern(size)
	start := time.Now()
	end := start.Add(time.Duration(seconds * float64(time.Second)))
	sent := 0
	for time.Now().Before(end) {
		if err := conn.SendMessage(p); err != nil {
			fail(err)
		}
		sent++
	}
	time.Sleep(200 * time.Millisecond)
	conn.CloseWithError(0, "")
	n := <-echoed
	fmt.Printf("sent %d echoed %d per_second %.0f\n", sent, n, float64(n)/time.Since(start).Seconds())
}

func main() {
	if len(os.Args) < 5 {
		fail("usage: quic_go_datagram server ADDR CERT KEY | client ADDR SNI CA | flood ADDR SNI CA SIZE SECONDS")
	}
	switch os.Args[1] {
	case "server":
		serve(os.Args[2], os.Args[3], os.Args[4])
	case "client":
		sweep(dial(os.Args[2], os.Args[3], os.Args[4]))
	case "flood":
		if len(os.Args) < 7 {
			fail("flood needs SIZE and SECONDS")
		}
		size, _ := strconv.Atoi(os.Args[5])
		seconds, _ := strconv.ParseFloat(os.Args[6], 64)
		flood(dial(os.Args[2], os.Args[3], os.Args[4]), size, seconds)
	default:
		fail("unknown mode", os.Args[1])
	}
}
