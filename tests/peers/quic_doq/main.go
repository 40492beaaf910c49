// A DNS-over-QUIC server (RFC 9250) on Debian's quic-go, in front of a DNS server it reaches over
// TCP, for end-to-end tests of DoQ clients. Each client-initiated bidirectional stream carries
// one query (2-byte length, message; the client then ends its side); the query goes to the
// upstream over TCP with the same framing and the reply comes back on the stream, which the
// server then ends. A query whose message holds the label "big" is answered with a reply that
// announces 9000 bytes instead, to try a client's bound.
//
//	quic_doq ADDR CERT_PEM KEY_PEM UPSTREAM
//
// Prints "listening PORT", then a line per query, "query conn=C stream=S id=ID", and a line per
// connection that ends, "closed conn=C code=CODE" (the application error code, -1 for another
// end). ALPN "doq".
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func fail(args ...interface{}) {
	fmt.Fprintln(os.Stderr, args...)
	os.Exit(1)
}

// readMessage reads a 2-byte length and that many bytes.
func readMessage(r io.Reader) ([]byte, error) {
	var n [2]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return nil, err
	}
	m := make([]byte, binary.BigEndian.Uint16(n[:]))
	if _, err := io.ReadFull(r, m); err != nil {
		return nil, err
	}
	return m, nil
}

func framed(m []byte) []byte {
	b := make([]byte, 2+len(m))
	binary.BigEndian.PutUint16(b, uint16(len(m)))
	copy(b[2:], m)
	return b
}

func ask(upstream string, query []byte) ([]byte, error) {
	c, err := net.DialTimeout("tcp", upstream, 5*time.Second)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(5 * time.Second))
	if _, err := c.Write(framed(query)); err != nil {
		return nil, err
	}
	return readMessage(c)
}

func serveStream(connID int, s quic.Stream, upstream string) {
	defer s.Close()
	query, err := readMessage(s)
	if err != nil {
		s.CancelRead(0x2) // DOQ_PROTOCOL_ERROR
		return
	}
	if len(query) < 12 {
		s.CancelRead(0x2)
		return
	}
	say("query conn=%d stream=%d id=%d", connID, s.StreamID(), binary.BigEndian.Uint16(query))
	if bytes.Contains(query[12:], []byte("\x03big")) {
		reply := make([]byte, 2+9000)
		binary.BigEndian.PutUint16(reply, 9000)
		s.Write(reply)
		return
	}
	reply, err := ask(upstream, query)
	if err != nil {
		fmt.Fprintln(os.Stderr, "upstream:", err)
		s.CancelWrite(0x1) // DOQ_INTERNAL_ERROR
		return
	}
	s.Write(framed(reply))
}

func main() {
	if len(os.Args) < 5 {
		fail("usage: quic_doq ADDR CERT KEY UPSTREAM")
	}
	cert, err := tls.LoadX509KeyPair(os.Args[2], os.Args[3])
	if err != nil {
		fail(err)
	}
	upstream := os.Args[4]
	tc := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"doq"}}
	ln, err := quic.ListenAddr(os.Args[1], tc, &quic.Config{MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fail(err)
	}
	say("listening %d", ln.Addr().(*net.UDPAddr).Port)
	for connID := 1; ; connID++ {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		go func(id int, conn quic.Connection) {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					var app *quic.ApplicationError
					if errors.As(err, &app) {
						say("closed conn=%d code=%d", id, app.ErrorCode)
					} else {
						say("closed conn=%d code=-1 (%v)", id, err)
					}
					return
				}
				go serveStream(id, s, upstream)
			}
		}(connID, conn)
	}
}
