// A Hysteria 2 client on quic-go, for testing servers and as the reference beside our own
// client: it authenticates once over HTTP/3, then serves a local SOCKS5 proxy (CONNECT and UDP
// ASSOCIATE) and/or fixed TCP and UDP forwards through the one QUIC connection. For each local
// listener it prints "socks PORT", "tcp PORT" or "udp PORT", then "listening PORT" (the first of
// them) once it serves. A failed authentication exits with status 1 and the server's answer.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"

	"hysteria2peer/wire"
)

type client struct {
	conn     quic.EarlyConnection
	udp      bool
	nextID   atomic.Uint32
	mu       sync.Mutex
	sessions map[uint32]*udpSession
}

type udpSession struct {
	id      uint32
	def     wire.Defragger
	deliver func(from string, data []byte)
}

func dial(server, sni, ca string, insecure bool, obfs string) (net.PacketConn, *net.UDPAddr, *tls.Config, error) {
	raddr, err := net.ResolveUDPAddr("udp", server)
	if err != nil {
		return nil, nil, nil, err
	}
	udpConn, err := net.ListenUDP("udp", nil)
	if err != nil {
		return nil, nil, nil, err
	}
	var pc net.PacketConn = udpConn
	if obfs != "" {
		sc, err := wire.WrapSalamander(udpConn, []byte(obfs))
		if err != nil {
			udpConn.Close()
			return nil, nil, nil, err
		}
		pc = sc
	}
	tlsConf := &tls.Config{ServerName: sni, InsecureSkipVerify: insecure, NextProtos: []string{"h3"}}
	if ca != "" {
		pem, err := os.ReadFile(ca)
		if err != nil {
			return nil, nil, nil, err
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			return nil, nil, nil, fmt.Errorf("no certificate in %s", ca)
		}
		tlsConf.RootCAs = pool
	}
	return pc, raddr, tlsConf, nil
}

func main() {
	log.SetFlags(log.Lmicroseconds)
	server := flag.String("server", "", "the server's UDP address, host:port")
	sni := flag.String("sni", "localhost", "TLS server name")
	ca := flag.String("ca", "", "trusted certificate(s), PEM")
	insecure := flag.Bool("insecure", false, "do not verify the server's certificate")
	password := flag.String("password", "", "the authentication text")
	passwordFile := flag.String("password-file", "", "read the authentication text from this file")
	rx := flag.Uint64("rx", 0, "the receive rate announced in Hysteria-CC-RX, bytes/s (0: none)")
	obfs := flag.String("obfs-password", "", "Salamander password (empty: no obfuscation)")
	socks := flag.String("socks", "", "serve SOCKS5 (CONNECT, UDP ASSOCIATE) on this address")
	tcpFwd := flag.String("tcp", "", "forward LISTEN=TARGET over TCP, e.g. 127.0.0.1:0=127.0.0.1:80")
	udpFwd := flag.String("udp", "", "forward LISTEN=TARGET over UDP")
	probe := flag.Bool("probe", false, "only authenticate, print the answer and exit")
	masqProbe := flag.String("masq-probe", "", "send GET for this path unauthenticated, print the answer, exit")
	hold := flag.Int("hold", 0, "open this many authenticated connections, print \"held N\", keep them until the standard input ends")
	authTries := flag.String("auth-tries", "", "authenticate with each of these comma-separated passwords in turn on one connection, print each answer, exit")
	flag.Parse()
	if *passwordFile != "" {
		b, err := os.ReadFile(*passwordFile)
		if err != nil {
			log.Fatal(err)
		}
		*password = string(b)
	}
	if *server == "" {
		fmt.Fprintln(os.Stderr, "usage: client -server HOST:PORT -password TEXT [-socks ADDR] [-tcp L=T] [-udp L=T] [flags]")
		flag.PrintDefaults()
		os.Exit(2)
	}
	if *hold > 0 {
		holdConnections(*hold, *server, *sni, *ca, *insecure, *obfs, *password, *rx)
		return
	}
	pc, raddr, tlsConf, err := dial(*server, *sni, *ca, *insecure, *obfs)
	if err != nil {
		log.Fatal(err)
	}
	c := &client{sessions: map[uint32]*udpSession{}}
	quicConf := &quic.Config{
		MaxIdleTimeout:                 30 * time.Second,
		KeepAlivePeriod:                10 * time.Second,
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
		EnableDatagrams:                true,
	}
	rt := &http3.RoundTripper{
		TLSClientConfig: tlsConf,
		QuicConfig:      quicConf,
		Dial: func(ctx context.Context, _ string, tc *tls.Config, qc *quic.Config) (quic.EarlyConnection, error) {
			// The HTTP/3 layer turns QUIC datagrams off unless it runs HTTP/3 datagrams itself.
			qc = qc.Clone()
			qc.EnableDatagrams = true
			conn, err := quic.DialEarlyContext(ctx, pc, raddr, *sni, tc, qc)
			if err == nil {
				c.conn = conn
			}
			return conn, err
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
	defer cancel()
	if *masqProbe != "" {
		req, _ := http.NewRequestWithContext(ctx, http.MethodGet, "https://"+wire.AuthAuthority+*masqProbe, nil)
		resp, err := rt.RoundTrip(req)
		if err != nil {
			log.Fatal(err)
		}
		body, _ := io.ReadAll(resp.Body)
		fmt.Printf("status %d body %q\n", resp.StatusCode, body)
		c.conn.CloseWithError(wire.CloseOK, "")
		return
	}
	if *authTries != "" {
		tryPasswords(ctx, rt, c, strings.Split(*authTries, ","), *rx)
		return
	}
	req, _ := http.NewRequestWithContext(ctx, http.MethodPost, "https://"+wire.AuthAuthority+wire.AuthPath, nil)
	wire.AuthRequestToHeader(req.Header, *password, *rx)
	resp, err := rt.RoundTrip(req)
	if err != nil {
		log.Fatalf("connect error: %v", err)
	}
	body, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if resp.StatusCode != wire.StatusAuthOK {
		fmt.Printf("auth failed: status %d body %q\n", resp.StatusCode, body)
		c.conn.CloseWithError(wire.CloseProtocol, "")
		os.Exit(1)
	}
	udp, srx, auto := wire.AuthResponseFromHeader(resp.Header)
	c.udp = udp
	fmt.Printf("auth ok udp=%t rx=%d auto=%t datagrams=%t\n", udp, srx, auto,
		c.conn.ConnectionState().SupportsDatagrams)
	if *probe {
		c.conn.CloseWithError(wire.CloseOK, "")
		return
	}
	if udp {
		go c.receiveDatagrams()
	}
	var first string
	announce := func(kind string, a net.Addr) {
		_, p, _ := net.SplitHostPort(a.String())
		fmt.Printf("%s %s\n", kind, p)
		if first == "" {
			first = p
		}
	}
	if *socks != "" {
		ln, err := net.Listen("tcp", *socks)
		if err != nil {
			log.Fatal(err)
		}
		announce("socks", ln.Addr())
		go c.serveSocks(ln)
	}
	if *tcpFwd != "" {
		l, t, ok := strings.Cut(*tcpFwd, "=")
		if !ok {
			log.Fatal("-tcp wants LISTEN=TARGET")
		}
		ln, err := net.Listen("tcp", l)
		if err != nil {
			log.Fatal(err)
		}
		announce("tcp", ln.Addr())
		go func() {
			for {
				lc, err := ln.Accept()
				if err != nil {
					return
				}
				go c.forwardTCP(lc, t)
			}
		}()
	}
	if *udpFwd != "" {
		l, t, ok := strings.Cut(*udpFwd, "=")
		if !ok {
			log.Fatal("-udp wants LISTEN=TARGET")
		}
		la, err := net.ResolveUDPAddr("udp", l)
		if err != nil {
			log.Fatal(err)
		}
		uc, err := net.ListenUDP("udp", la)
		if err != nil {
			log.Fatal(err)
		}
		announce("udp", uc.LocalAddr())
		go c.forwardUDP(uc, t)
	}
	if first == "" {
		log.Fatal("nothing to serve: give -socks, -tcp or -udp")
	}
	fmt.Printf("listening %s\n", first)
	os.Stdout.Sync()
	<-c.conn.Context().Done()
	log.Fatal("connection ended")
}

// holdConnections opens n connections, each on a socket of its own, authenticates each and keeps
// them open (quic-go's keep-alive holds them past the server's idle time-out) until the standard
// input ends; for measuring what an idle connection costs a server.
func holdConnections(n int, server, sni, ca string, insecure bool, obfs, password string, rx uint64) {
	var conns []quic.EarlyConnection
	for i := 0; i < n; i++ {
		pc, raddr, tlsConf, err := dial(server, sni, ca, insecure, obfs)
		if err != nil {
			log.Fatal(err)
		}
		var conn quic.EarlyConnection
		rt := &http3.RoundTripper{
			TLSClientConfig: tlsConf,
			QuicConfig:      &quic.Config{MaxIdleTimeout: 30 * time.Second, KeepAlivePeriod: 5 * time.Second},
			Dial: func(ctx context.Context, _ string, tc *tls.Config, qc *quic.Config) (quic.EarlyConnection, error) {
				c, err := quic.DialEarlyContext(ctx, pc, raddr, sni, tc, qc)
				conn = c
				return c, err
			},
		}
		ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
		req, _ := http.NewRequestWithContext(ctx, http.MethodPost, "https://"+wire.AuthAuthority+wire.AuthPath, nil)
		wire.AuthRequestToHeader(req.Header, password, rx)
		resp, err := rt.RoundTrip(req)
		cancel()
		if err != nil {
			log.Fatalf("connection %d: %v", i+1, err)
		}
		resp.Body.Close()
		if resp.StatusCode != wire.StatusAuthOK {
			log.Fatalf("connection %d: status %d", i+1, resp.StatusCode)
		}
		conns = append(conns, conn)
	}
	fmt.Printf("held %d\n", len(conns))
	os.Stdout.Sync()
	io.Copy(io.Discard, os.Stdin)
	for _, c := range conns {
		c.CloseWithError(wire.CloseOK, "")
	}
}

// tryPasswords sends one authentication request per password, in turn, over the one connection
// the round tripper keeps, printing "try N status S" for each answer. A request that fails ends
// the tries with "try N error: ...". Then, when the server has closed the connection (waiting a
// little for a close that may follow the last answer), it prints "closed code 0xC remote R";
// otherwise "open".
func tryPasswords(ctx context.Context, rt *http3.RoundTripper, c *client, passwords []string, rx uint64) {
	for i, pw := range passwords {
		req, _ := http.NewRequestWithContext(ctx, http.MethodPost, "https://"+wire.AuthAuthority+wire.AuthPath, nil)
		wire.AuthRequestToHeader(req.Header, pw, rx)
		resp, err := rt.RoundTrip(req)
		if err != nil {
			fmt.Printf("try %d error: %v\n", i+1, err)
			break
		}
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		fmt.Printf("try %d status %d\n", i+1, resp.StatusCode)
	}
	if c.conn == nil {
		fmt.Println("open")
		return
	}
	select {
	case <-c.conn.Context().Done():
	case <-time.After(3 * time.Second):
		fmt.Println("open")
		c.conn.CloseWithError(wire.CloseOK, "")
		return
	}
	var appErr *quic.ApplicationError
	// The connection's context carries no cause; an operation after the end returns it.
	_, err := c.conn.OpenStream()
	if errors.As(err, &appErr) {
		fmt.Printf("closed code %#x remote %t\n", uint64(appErr.ErrorCode), appErr.Remote)
		return
	}
	fmt.Printf("closed: %v\n", err)
}

// openTCP opens a relayed TCP connection to addr; the server's refusal is an error.
func (c *client) openTCP(addr string) (quic.Stream, error) {
	str, err := c.conn.OpenStreamSync(context.Background())
	if err != nil {
		return nil, err
	}
	if err := wire.WriteTCPRequest(str, addr); err != nil {
		str.CancelRead(0)
		str.Close()
		return nil, err
	}
	ok, msg, err := wire.ReadTCPResponse(str)
	if err == nil && !ok {
		err = fmt.Errorf("server refused %s: %s", addr, msg)
	}
	if err != nil {
		str.CancelRead(0)
		str.Close()
		return nil, err
	}
	return str, nil
}

type streamReader struct{ quic.Stream }

func (r streamReader) Read(p []byte) (int, error) {
	n, err := r.Stream.Read(p)
	var se *quic.StreamError
	if errors.As(err, &se) && se.ErrorCode == 0 {
		err = io.EOF
	}
	return n, err
}

func relay(local net.Conn, str quic.Stream) {
	done := make(chan struct{})
	go func() {
		io.Copy(local, streamReader{str})
		if tc, ok := local.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(str, local)
	str.Close()
	<-done
	str.CancelRead(0)
	local.Close()
}

func (c *client) forwardTCP(local net.Conn, target string) {
	str, err := c.openTCP(target)
	if err != nil {
		log.Printf("tcp %s: %v", target, err)
		local.Close()
		return
	}
	relay(local, str)
}

func (c *client) receiveDatagrams() {
	for {
		b, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := wire.ParseUDPMessage(b)
		if err != nil {
			continue
		}
		c.mu.Lock()
		s := c.sessions[m.SessionID]
		c.mu.Unlock()
		if s == nil {
			continue
		}
		if full := s.def.Feed(m); full != nil {
			s.deliver(full.Addr, full.Data)
		}
	}
}

func (c *client) newSession(deliver func(string, []byte)) *udpSession {
	s := &udpSession{id: c.nextID.Add(1), deliver: deliver}
	c.mu.Lock()
	c.sessions[s.id] = s
	c.mu.Unlock()
	return s
}

func (c *client) endSession(s *udpSession) {
	c.mu.Lock()
	delete(c.sessions, s.id)
	c.mu.Unlock()
}

func (c *client) send(s *udpSession, addr string, data []byte) {
	m := &wire.UDPMessage{SessionID: s.id, FragCount: 1, Addr: addr, Data: data}
	if err := wire.SendUDPMessage(c.conn, m, wire.MaxDatagramPayload); err != nil {
		log.Printf("udp session %d -> %s (%d bytes): %v", s.id, addr, len(data), err)
	}
}

func (c *client) forwardUDP(uc *net.UDPConn, target string) {
	if !c.udp {
		log.Print("UDP not enabled")
		return
	}
	var peer atomic.Pointer[net.UDPAddr]
	s := c.newSession(func(_ string, data []byte) {
		if p := peer.Load(); p != nil {
			uc.WriteToUDP(data, p)
		}
	})
	buf := make([]byte, 65536)
	for {
		n, from, err := uc.ReadFromUDP(buf)
		if err != nil {
			c.endSession(s)
			return
		}
		peer.Store(from)
		c.send(s, target, buf[:n])
	}
}

// ---- SOCKS5 ----

func readSocksAddr(r io.Reader, atyp byte) (string, error) {
	var host string
	switch atyp {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = net.IP(b).String()
	case 3:
		l := make([]byte, 1)
		if _, err := io.ReadFull(r, l); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		host = string(b)
	default:
		return "", fmt.Errorf("address type %d", atyp)
	}
	p := make([]byte, 2)
	if _, err := io.ReadFull(r, p); err != nil {
		return "", err
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(p)))), nil
}

func socksAddr(addr string) []byte {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return []byte{1, 0, 0, 0, 0, 0, 0}
	}
	pn, _ := strconv.Atoi(port)
	var b []byte
	if ip := net.ParseIP(host); ip != nil {
		if ip4 := ip.To4(); ip4 != nil {
			b = append([]byte{1}, ip4...)
		} else {
			b = append([]byte{4}, ip.To16()...)
		}
	} else {
		b = append([]byte{3, byte(len(host))}, host...)
	}
	return binary.BigEndian.AppendUint16(b, uint16(pn))
}

func (c *client) serveSocks(ln net.Listener) {
	for {
		lc, err := ln.Accept()
		if err != nil {
			return
		}
		go c.socksConn(lc)
	}
}

func (c *client) socksConn(lc net.Conn) {
	fail := func(code byte) {
		lc.Write([]byte{5, code, 0, 1, 0, 0, 0, 0, 0, 0})
		lc.Close()
	}
	hdr := make([]byte, 2)
	if _, err := io.ReadFull(lc, hdr); err != nil || hdr[0] != 5 {
		lc.Close()
		return
	}
	methods := make([]byte, hdr[1])
	if _, err := io.ReadFull(lc, methods); err != nil {
		lc.Close()
		return
	}
	lc.Write([]byte{5, 0})
	req := make([]byte, 4)
	if _, err := io.ReadFull(lc, req); err != nil || req[0] != 5 {
		lc.Close()
		return
	}
	addr, err := readSocksAddr(lc, req[3])
	if err != nil {
		fail(8)
		return
	}
	switch req[1] {
	case 1:
		str, err := c.openTCP(addr)
		if err != nil {
			log.Printf("socks connect %s: %v", addr, err)
			fail(5)
			return
		}
		lc.Write([]byte{5, 0, 0, 1, 0, 0, 0, 0, 0, 0})
		relay(lc, str)
	case 3:
		c.socksUDP(lc)
	default:
		fail(7)
	}
}

func (c *client) socksUDP(lc net.Conn) {
	if !c.udp {
		log.Print("UDP not enabled")
		lc.Write([]byte{5, 1, 0, 1, 0, 0, 0, 0, 0, 0})
		lc.Close()
		return
	}
	lh, _, _ := net.SplitHostPort(lc.LocalAddr().String())
	uc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(lh)})
	if err != nil {
		lc.Write([]byte{5, 1, 0, 1, 0, 0, 0, 0, 0, 0})
		lc.Close()
		return
	}
	lc.Write(append([]byte{5, 0, 0}, socksAddr(uc.LocalAddr().String())...))
	var peer atomic.Pointer[net.UDPAddr]
	s := c.newSession(func(from string, data []byte) {
		p := peer.Load()
		if p == nil {
			return
		}
		pkt := append(append([]byte{0, 0, 0}, socksAddr(from)...), data...)
		uc.WriteToUDP(pkt, p)
	})
	go func() {
		io.Copy(io.Discard, lc) // the association lives as long as its TCP connection
		uc.Close()
	}()
	buf := make([]byte, 65536)
	for {
		n, from, err := uc.ReadFromUDP(buf)
		if err != nil {
			break
		}
		if n < 4 || buf[2] != 0 { // fragmented SOCKS datagrams are not served
			continue
		}
		r := strings.NewReader(string(buf[4:n]))
		addr, err := readSocksAddr(r, buf[3])
		if err != nil {
			continue
		}
		peer.Store(from)
		c.send(s, addr, buf[n-r.Len():n])
	}
	c.endSession(s)
	lc.Close()
}
