// A Hysteria 2 server on quic-go, for testing clients: password authentication over HTTP/3
// (status 233), a "404 page not found" masquerade for everything else, TCP requests relayed on
// their QUIC streams, UDP sessions over QUIC datagrams, and optional Salamander obfuscation.
// It prints "listening PORT" on standard output once it serves, and logs each authentication
// result and each target on standard error.
package main

import (
	"context"
	"crypto/tls"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"

	"hysteria2peer/wire"
)

type options struct {
	password    string
	udp         bool
	ccRX        string
	udpIdle     time.Duration
	dialTimeout time.Duration
}

type server struct {
	opt   options
	conns sync.Map // quic.Connection → *connState
}

type connState struct {
	mu      sync.Mutex // serialises authentication requests
	authed  atomic.Bool
	udpOnce sync.Once
}

func (s *server) state(c quic.Connection) *connState {
	v, loaded := s.conns.LoadOrStore(c, &connState{})
	if !loaded {
		go func() {
			<-c.Context().Done()
			s.conns.Delete(c)
		}()
	}
	return v.(*connState)
}

func masquerade(w http.ResponseWriter) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(http.StatusNotFound)
	io.WriteString(w, wire.MasqueradeNotFound)
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	hj, ok := w.(http3.Hijacker)
	if !ok {
		masquerade(w)
		return
	}
	conn, ok := hj.StreamCreator().(quic.Connection)
	if !ok {
		masquerade(w)
		return
	}
	if r.Method != http.MethodPost || r.Host != wire.AuthAuthority || r.RequestURI != wire.AuthPath {
		log.Printf("request %s %s%s from %s: masquerade", r.Method, r.Host, r.RequestURI, r.RemoteAddr)
		masquerade(w)
		return
	}
	st := s.state(conn)
	st.mu.Lock()
	defer st.mu.Unlock()
	if !st.authed.Load() {
		auth, rx := wire.AuthRequestFromHeader(r.Header)
		if auth != s.opt.password {
			log.Printf("auth refused from %s", r.RemoteAddr)
			masquerade(w)
			return
		}
		st.authed.Store(true)
		log.Printf("auth ok from %s rx=%d udp=%t", r.RemoteAddr, rx, s.opt.udp)
		if s.opt.udp {
			st.udpOnce.Do(func() { go s.serveUDP(conn) })
		}
	}
	if s.opt.ccRX == "auto" {
		wire.AuthResponseToHeader(w.Header(), s.opt.udp, 0, true)
	} else {
		wire.AuthResponseToHeader(w.Header(), s.opt.udp, wire.ParseRate(s.opt.ccRX), false)
	}
	w.WriteHeader(wire.StatusAuthOK)
}

func (s *server) hijack(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
	if err != nil || ft != wire.FrameTypeTCPRequest {
		return false, nil
	}
	if !s.state(conn).authed.Load() {
		log.Printf("tcp request from %s before authentication: left to HTTP/3", conn.RemoteAddr())
		return false, nil
	}
	go s.serveTCP(conn, str)
	return true, nil
}

// streamReader turns the peer's reset with code 0 into a plain end of stream.
type streamReader struct{ quic.Stream }

func (r streamReader) Read(p []byte) (int, error) {
	n, err := r.Stream.Read(p)
	var se *quic.StreamError
	if errors.As(err, &se) && se.ErrorCode == 0 {
		err = io.EOF
	}
	return n, err
}

func (s *server) serveTCP(conn quic.Connection, str quic.Stream) {
	defer func() {
		str.CancelRead(0)
		str.Close()
	}()
	addr, err := wire.ReadTCPRequest(str)
	if err != nil {
		log.Printf("tcp request from %s unreadable: %v", conn.RemoteAddr(), err)
		return
	}
	target, err := net.DialTimeout("tcp", addr, s.opt.dialTimeout)
	if err != nil {
		log.Printf("tcp %s -> %s: %v", conn.RemoteAddr(), addr, err)
		wire.WriteTCPResponse(str, false, err.Error())
		return
	}
	defer target.Close()
	log.Printf("tcp %s -> %s", conn.RemoteAddr(), addr)
	if err := wire.WriteTCPResponse(str, true, "Connected"); err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(target, streamReader{str})
		if tc, ok := target.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(str, target)
	str.Close()
	<-done
}

type udpSession struct {
	id   uint32
	sock *net.UDPConn
	def  wire.Defragger
	last atomic.Int64
}

func (s *server) serveUDP(conn quic.Connection) {
	if ec, ok := conn.(quic.EarlyConnection); ok {
		select {
		case <-ec.HandshakeComplete().Done():
		case <-conn.Context().Done():
			return
		}
	}
	// quic-go sends datagrams only to a client that announced max_datagram_frame_size.
	log.Printf("udp %s ready, datagrams to the client: %t", conn.RemoteAddr(),
		conn.ConnectionState().SupportsDatagrams)
	var mu sync.Mutex
	sessions := map[uint32]*udpSession{}
	closeSession := func(id uint32) {
		mu.Lock()
		defer mu.Unlock()
		if u, ok := sessions[id]; ok {
			u.sock.Close()
			delete(sessions, id)
		}
	}
	defer func() {
		mu.Lock()
		for id, u := range sessions {
			u.sock.Close()
			delete(sessions, id)
		}
		mu.Unlock()
	}()
	go func() {
		tick := time.NewTicker(time.Second)
		defer tick.Stop()
		for {
			select {
			case <-conn.Context().Done():
				return
			case <-tick.C:
			}
			var idle []uint32
			mu.Lock()
			for id, u := range sessions {
				if time.Since(time.Unix(0, u.last.Load())) > s.opt.udpIdle {
					idle = append(idle, id)
				}
			}
			mu.Unlock()
			for _, id := range idle {
				log.Printf("udp %s session %d idle: closed", conn.RemoteAddr(), id)
				closeSession(id)
			}
		}
	}()
	for {
		b, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := wire.ParseUDPMessage(b)
		if err != nil {
			continue
		}
		mu.Lock()
		u := sessions[m.SessionID]
		if u == nil {
			sock, err := net.ListenUDP("udp", nil)
			if err != nil {
				mu.Unlock()
				log.Printf("udp %s session %d: %v", conn.RemoteAddr(), m.SessionID, err)
				continue
			}
			u = &udpSession{id: m.SessionID, sock: sock}
			u.last.Store(time.Now().UnixNano())
			sessions[m.SessionID] = u
			log.Printf("udp %s session %d opened", conn.RemoteAddr(), m.SessionID)
			go s.udpReplies(conn, u, closeSession)
		}
		mu.Unlock()
		u.last.Store(time.Now().UnixNano())
		full := u.def.Feed(m)
		if full == nil {
			continue
		}
		dst, err := net.ResolveUDPAddr("udp", full.Addr)
		if err != nil {
			log.Printf("udp %s session %d -> %s: %v", conn.RemoteAddr(), m.SessionID, full.Addr, err)
			continue
		}
		log.Printf("udp %s session %d -> %s (%d bytes)", conn.RemoteAddr(), m.SessionID, full.Addr, len(full.Data))
		u.sock.WriteTo(full.Data, dst)
	}
}

func (s *server) udpReplies(conn quic.Connection, u *udpSession, closeSession func(uint32)) {
	buf := make([]byte, 65536)
	warned := false
	for {
		n, from, err := u.sock.ReadFromUDP(buf)
		if err != nil {
			closeSession(u.id)
			return
		}
		u.last.Store(time.Now().UnixNano())
		m := &wire.UDPMessage{SessionID: u.id, FragCount: 1, Addr: from.String(), Data: buf[:n]}
		if err := wire.SendUDPMessage(conn, m, wire.MaxDatagramPayload); err != nil && !warned {
			warned = true
			log.Printf("udp %s session %d reply of %d bytes: %v", conn.RemoteAddr(), u.id, n, err)
		}
	}
}

func main() {
	log.SetFlags(log.Lmicroseconds)
	host := flag.String("addr", "127.0.0.1", "address to listen on")
	port := flag.Int("port", 0, "UDP port to listen on (0: any free port)")
	certFile := flag.String("cert", "", "TLS certificate chain (PEM)")
	keyFile := flag.String("key", "", "TLS private key (PEM)")
	password := flag.String("password", "", "the password clients authenticate with")
	passwordFile := flag.String("password-file", "", "read the password from this file instead")
	noUDP := flag.Bool("disable-udp", false, "answer Hysteria-UDP false and relay no UDP")
	ccRX := flag.String("cc-rx", "0", `the receive rate announced in Hysteria-CC-RX (bytes/s, or "auto")`)
	obfs := flag.String("obfs-password", "", "Salamander password (empty: no obfuscation)")
	idle := flag.Duration("idle-timeout", 30*time.Second, "QUIC idle time-out")
	udpIdle := flag.Duration("udp-idle", 60*time.Second, "idle time after which a UDP session closes")
	dialTimeout := flag.Duration("dial-timeout", 10*time.Second, "time-out of a TCP target's dial")
	maxStreams := flag.Int64("max-streams", 1024, "bidirectional streams a client may open at once")
	flag.Parse()
	if *passwordFile != "" {
		b, err := os.ReadFile(*passwordFile)
		if err != nil {
			log.Fatal(err)
		}
		*password = string(b)
	}
	if *certFile == "" || *keyFile == "" || *password == "" {
		fmt.Fprintln(os.Stderr, "usage: server -cert PEM -key PEM -password TEXT [flags]")
		flag.PrintDefaults()
		os.Exit(2)
	}
	if *ccRX != "auto" {
		if _, err := strconv.ParseUint(*ccRX, 10, 64); err != nil {
			log.Fatalf("-cc-rx: %q is neither a number nor auto", *ccRX)
		}
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	udpConn, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(*host), Port: *port})
	if err != nil {
		log.Fatal(err)
	}
	var pc net.PacketConn = udpConn
	if *obfs != "" {
		sc, err := wire.WrapSalamander(udpConn, []byte(*obfs))
		if err != nil {
			log.Fatal(err)
		}
		pc = sc
	}
	s := &server{opt: options{password: *password, udp: !*noUDP, ccRX: *ccRX, udpIdle: *udpIdle,
		dialTimeout: *dialTimeout}}
	tlsConf := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{cert}})
	quicConf := &quic.Config{
		MaxIdleTimeout:                 *idle,
		MaxIncomingStreams:             *maxStreams,
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
		EnableDatagrams:                true,
	}
	ln, err := quic.ListenEarly(pc, tlsConf, quicConf)
	if err != nil {
		log.Fatal(err)
	}
	// HTTP/3 datagrams stay off: a client that says H3_DATAGRAM without the QUIC parameter would
	// otherwise be dropped; Hysteria's UDP runs on QUIC datagrams directly.
	h3 := &http3.Server{Handler: s, StreamHijacker: s.hijack}
	fmt.Printf("listening %d\n", udpConn.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	log.Printf("serving on %s udp=%t cc-rx=%s salamander=%t", udpConn.LocalAddr(), !*noUDP, *ccRX, *obfs != "")
	err = h3.ServeListener(ln)
	if err != nil && !errors.Is(err, context.Canceled) {
		log.Fatal(err)
	}
}
