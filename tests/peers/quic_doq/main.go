// A DNS-over-QUIC server (RFC 9250) on Debian's quic-go, in front of a DNS server, for end-to-end
// tests and benchmarks of DoQ clients. Each client-initiated bidirectional stream carries one
// query (2-byte length, message; the client then ends its side); the reply comes back on the
// stream, which the server then ends. A query whose message holds the label "big" is answered with
// a reply that announces 9000 bytes instead, to try a client's bound.
//
// The upstream is asked as a forwarding front end asks it: over one long-lived UDP socket, each
// query under an ID of the front end's own (a DoQ query carries ID 0, so many in flight would
// clash), its reply matched by that ID and handed back with the client's ID restored. A truncated
// UDP reply is asked again over TCP. A socket per query would make the front end, not the client
// in front of it, the cost a benchmark measures.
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

// askTCP asks over a TCP connection of its own: the path for the rare reply too large for UDP.
func askTCP(upstream string, query []byte) ([]byte, error) {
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

// forwarder holds the one UDP socket to the upstream and the queries waiting on it, by the ID each
// went out under.
type forwarder struct {
	upstream string
	conn     *net.UDPConn
	mu       sync.Mutex
	next     uint16
	waiting  map[uint16]chan []byte
}

func newForwarder(upstream string) (*forwarder, error) {
	addr, err := net.ResolveUDPAddr("udp", upstream)
	if err != nil {
		return nil, err
	}
	// Connected: the kernel drops datagrams from any other source, so only the upstream answers.
	conn, err := net.DialUDP("udp", nil, addr)
	if err != nil {
		return nil, err
	}
	// Room for a burst of replies to many streams at once while the reader is descheduled.
	conn.SetReadBuffer(4 << 20)
	conn.SetWriteBuffer(4 << 20)
	f := &forwarder{upstream: upstream, conn: conn, waiting: map[uint16]chan []byte{}}
	go f.readReplies()
	return f, nil
}

func (f *forwarder) readReplies() {
	buf := make([]byte, 65535)
	for {
		n, err := f.conn.Read(buf)
		if err != nil {
			// A refused datagram (nothing listening yet) reports here; the query it belonged to
			// times out on its own.
			if errors.Is(err, net.ErrClosed) {
				return
			}
			continue
		}
		if n < 12 {
			continue
		}
		id := binary.BigEndian.Uint16(buf[:2])
		f.mu.Lock()
		ch, ok := f.waiting[id]
		if ok {
			delete(f.waiting, id)
		}
		f.mu.Unlock()
		if ok {
			ch <- append([]byte(nil), buf[:n]...)
		}
		// A reply for nobody (its query timed out and gave its ID up) is dropped.
	}
}

// take reserves an ID no query in flight holds.
func (f *forwarder) take() (uint16, chan []byte, error) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if len(f.waiting) >= 65536 {
		return 0, nil, errors.New("every query ID is in flight")
	}
	for {
		f.next++
		if _, used := f.waiting[f.next]; !used {
			ch := make(chan []byte, 1)
			f.waiting[f.next] = ch
			return f.next, ch, nil
		}
	}
}

func (f *forwarder) give(id uint16) {
	f.mu.Lock()
	delete(f.waiting, id)
	f.mu.Unlock()
}

func (f *forwarder) ask(query []byte) ([]byte, error) {
	id, ch, err := f.take()
	if err != nil {
		return nil, err
	}
	out := append([]byte(nil), query...)
	binary.BigEndian.PutUint16(out, id)
	if _, err := f.conn.Write(out); err != nil {
		f.give(id)
		return nil, err
	}
	var reply []byte
	select {
	case reply = <-ch:
	case <-time.After(5 * time.Second):
		f.give(id)
		return nil, errors.New("no reply from the upstream over UDP")
	}
	if reply[2]&0x02 != 0 { // TC: the whole answer needs TCP
		return askTCP(f.upstream, query)
	}
	copy(reply[:2], query[:2])
	return reply, nil
}

func serveStream(connID int, s quic.Stream, up *forwarder) {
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
	reply, err := up.ask(query)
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
	up, err := newForwarder(os.Args[4])
	if err != nil {
		fail(err)
	}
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
				go serveStream(id, s, up)
			}
		}(connID, conn)
	}
}
