package wire

import (
	crand "crypto/rand"
	"encoding/binary"
	"fmt"
	"math/rand"
	"net"
	"sync"
	"syscall"
	"time"

	"golang.org/x/crypto/blake2b"
)

const (
	salamanderSaltLen = 8
	salamanderMinPSK  = 4
	// Room for the largest UDP payload and its salt.
	salamanderBufSize = 65535 + salamanderSaltLen
)

// Salamander XORs every datagram with BLAKE2b-256(password || salt) under a fresh 8-byte salt.
type Salamander struct {
	psk []byte
	mu  sync.Mutex
	rnd *rand.Rand
}

func NewSalamander(psk []byte) (*Salamander, error) {
	if len(psk) < salamanderMinPSK {
		return nil, fmt.Errorf("PSK must be at least %d bytes", salamanderMinPSK)
	}
	var seed [8]byte
	if _, err := crand.Read(seed[:]); err != nil {
		binary.BigEndian.PutUint64(seed[:], uint64(time.Now().UnixNano()))
	}
	return &Salamander{
		psk: append([]byte(nil), psk...),
		rnd: rand.New(rand.NewSource(int64(binary.BigEndian.Uint64(seed[:])))),
	}, nil
}

func (s *Salamander) key(salt []byte) [32]byte {
	in := make([]byte, 0, len(s.psk)+salamanderSaltLen)
	in = append(in, s.psk...)
	in = append(in, salt...)
	return blake2b.Sum256(in)
}

// Obfuscate writes the salted, XORed form of in into out; 0 when out is too short.
func (s *Salamander) Obfuscate(in, out []byte) int {
	if len(out) < len(in)+salamanderSaltLen {
		return 0
	}
	s.mu.Lock()
	s.rnd.Read(out[:salamanderSaltLen])
	s.mu.Unlock()
	k := s.key(out[:salamanderSaltLen])
	for i, c := range in {
		out[salamanderSaltLen+i] = c ^ k[i%32]
	}
	return len(in) + salamanderSaltLen
}

// Deobfuscate reverses Obfuscate; 0 for a datagram of 8 bytes or fewer or when out is too short.
func (s *Salamander) Deobfuscate(in, out []byte) int {
	if len(in) <= salamanderSaltLen || len(out) < len(in)-salamanderSaltLen {
		return 0
	}
	k := s.key(in[:salamanderSaltLen])
	for i, c := range in[salamanderSaltLen:] {
		out[i] = c ^ k[i%32]
	}
	return len(in) - salamanderSaltLen
}

// SalamanderConn wraps a UDP socket so that QUIC above it sees plain datagrams. It does not
// embed the socket: quic-go would take a *net.UDPConn's ReadMsgUDP path past ReadFrom.
type SalamanderConn struct {
	conn     *net.UDPConn
	obfs     *Salamander
	readMu   sync.Mutex
	readBuf  []byte
	writeMu  sync.Mutex
	writeBuf []byte
}

func WrapSalamander(c *net.UDPConn, psk []byte) (*SalamanderConn, error) {
	o, err := NewSalamander(psk)
	if err != nil {
		return nil, err
	}
	return &SalamanderConn{conn: c, obfs: o,
		readBuf: make([]byte, salamanderBufSize), writeBuf: make([]byte, salamanderBufSize)}, nil
}

func (c *SalamanderConn) ReadFrom(p []byte) (int, net.Addr, error) {
	c.readMu.Lock()
	defer c.readMu.Unlock()
	for {
		n, addr, err := c.conn.ReadFrom(c.readBuf)
		if n <= 0 {
			return n, addr, err
		}
		m := c.obfs.Deobfuscate(c.readBuf[:n], p)
		if m == 0 && err == nil {
			continue // too short, or larger than the caller's buffer
		}
		return m, addr, err
	}
}

func (c *SalamanderConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	n := c.obfs.Obfuscate(p, c.writeBuf)
	if n == 0 {
		return 0, fmt.Errorf("datagram of %d bytes does not fit the obfuscation buffer", len(p))
	}
	if _, err := c.conn.WriteTo(c.writeBuf[:n], addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *SalamanderConn) Close() error                       { return c.conn.Close() }
func (c *SalamanderConn) LocalAddr() net.Addr                { return c.conn.LocalAddr() }
func (c *SalamanderConn) SetDeadline(t time.Time) error      { return c.conn.SetDeadline(t) }
func (c *SalamanderConn) SetReadDeadline(t time.Time) error  { return c.conn.SetReadDeadline(t) }
func (c *SalamanderConn) SetWriteDeadline(t time.Time) error { return c.conn.SetWriteDeadline(t) }
func (c *SalamanderConn) SetReadBuffer(n int) error          { return c.conn.SetReadBuffer(n) }
func (c *SalamanderConn) SetWriteBuffer(n int) error         { return c.conn.SetWriteBuffer(n) }

// SyscallConn lets quic-go size the socket's buffers and set DF; without ReadMsgUDP beside it,
// quic-go still reads and writes through ReadFrom and WriteTo.
func (c *SalamanderConn) SyscallConn() (syscall.RawConn, error) { return c.conn.SyscallConn() }
