// Package wire holds what both test programs put on a Hysteria 2 connection above QUIC: the
// authentication headers, the TCP request and response frames, UDP messages with their
// fragmentation and reassembly, the padding texts, and the Salamander packet wrapper.
package wire

import (
	"bytes"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"math"
	"math/rand"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go/quicvarint"
)

const (
	// FrameTypeTCPRequest opens a relayed TCP connection; on the wire it is 0x44 0x01.
	FrameTypeTCPRequest = 0x401

	StatusAuthOK = 233

	AuthPath      = "/auth"
	AuthAuthority = "hysteria"

	HeaderAuth    = "Hysteria-Auth"
	HeaderUDP     = "Hysteria-UDP"
	HeaderCCRX    = "Hysteria-CC-RX"
	HeaderPadding = "Hysteria-Padding"

	MaxAddressLength   = 2048
	MaxPaddingLength   = 4096
	MaxMessageLength   = 2048
	MasqueradeNotFound = "404 page not found"

	// Application error codes of CONNECTION_CLOSE.
	CloseOK       = 0x100
	CloseProtocol = 0x101
)

// Padding ranges, [min, max).
var (
	PaddingAuthRequest  = [2]int{256, 2048}
	PaddingAuthResponse = [2]int{256, 2048}
	PaddingTCPRequest   = [2]int{64, 512}
	PaddingTCPResponse  = [2]int{128, 1024}
)

const paddingAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

var (
	rngMu sync.Mutex
	rng   = rand.New(rand.NewSource(time.Now().UnixNano()))
)

func randIntn(n int) int {
	rngMu.Lock()
	defer rngMu.Unlock()
	return rng.Intn(n)
}

// Padding returns a text of length in [r[0], r[1]) from the 62-character alphabet.
func Padding(r [2]int) string {
	rngMu.Lock()
	defer rngMu.Unlock()
	n := r[0] + rng.Intn(r[1]-r[0])
	b := make([]byte, n)
	for i := range b {
		b[i] = paddingAlphabet[rng.Intn(len(paddingAlphabet))]
	}
	return string(b)
}

// NewPacketID draws a fragmented packet's identifier from 1 … 65535.
func NewPacketID() uint16 { return uint16(1 + randIntn(65535)) }

type ProtocolError struct{ Message string }

func (e ProtocolError) Error() string { return "protocol error: " + e.Message }

// ParseRate reads a rate header: not a number counts as 0, a number too large for 64 bits as the
// largest 64-bit value.
func ParseRate(s string) uint64 {
	v, err := strconv.ParseUint(s, 10, 64)
	if err != nil {
		var ne *strconv.NumError
		if errors.As(err, &ne) && ne.Err == strconv.ErrRange {
			return math.MaxUint64
		}
		return 0
	}
	return v
}

func AuthRequestToHeader(h http.Header, auth string, rx uint64) {
	h.Set(HeaderAuth, auth)
	h.Set(HeaderCCRX, strconv.FormatUint(rx, 10))
	h.Set(HeaderPadding, Padding(PaddingAuthRequest))
}

func AuthRequestFromHeader(h http.Header) (string, uint64) {
	return h.Get(HeaderAuth), ParseRate(h.Get(HeaderCCRX))
}

func AuthResponseToHeader(h http.Header, udp bool, rx uint64, auto bool) {
	h.Set(HeaderUDP, strconv.FormatBool(udp))
	if auto {
		h.Set(HeaderCCRX, "auto")
	} else {
		h.Set(HeaderCCRX, strconv.FormatUint(rx, 10))
	}
	h.Set(HeaderPadding, Padding(PaddingAuthResponse))
}

func AuthResponseFromHeader(h http.Header) (udp bool, rx uint64, auto bool) {
	udp, _ = strconv.ParseBool(h.Get(HeaderUDP))
	v := h.Get(HeaderCCRX)
	if v == "auto" {
		return udp, 0, true
	}
	return udp, ParseRate(v), false
}

func appendVarint(b *bytes.Buffer, v uint64) { quicvarint.Write(b, v) }

// WriteTCPRequest writes the frame type, the address and padding in one write.
func WriteTCPRequest(w io.Writer, addr string) error {
	pad := Padding(PaddingTCPRequest)
	var b bytes.Buffer
	appendVarint(&b, FrameTypeTCPRequest)
	appendVarint(&b, uint64(len(addr)))
	b.WriteString(addr)
	appendVarint(&b, uint64(len(pad)))
	b.WriteString(pad)
	_, err := w.Write(b.Bytes())
	return err
}

// ReadTCPRequest reads a TCP request after its frame type.
func ReadTCPRequest(r io.Reader) (string, error) {
	br := quicvarint.NewReader(r)
	n, err := quicvarint.Read(br)
	if err != nil {
		return "", err
	}
	if n == 0 || n > MaxAddressLength {
		return "", ProtocolError{"invalid address length"}
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		return "", err
	}
	p, err := quicvarint.Read(br)
	if err != nil {
		return "", err
	}
	if p > MaxPaddingLength {
		return "", ProtocolError{"invalid padding length"}
	}
	if _, err := io.CopyN(io.Discard, r, int64(p)); err != nil {
		return "", err
	}
	return string(addr), nil
}

// WriteTCPResponse writes the status, message and padding in one write.
func WriteTCPResponse(w io.Writer, ok bool, msg string) error {
	pad := Padding(PaddingTCPResponse)
	var b bytes.Buffer
	if ok {
		b.WriteByte(0)
	} else {
		b.WriteByte(1)
	}
	appendVarint(&b, uint64(len(msg)))
	b.WriteString(msg)
	appendVarint(&b, uint64(len(pad)))
	b.WriteString(pad)
	_, err := w.Write(b.Bytes())
	return err
}

// ReadTCPResponse reads the server's answer; any status byte but 0 is a failure.
func ReadTCPResponse(r io.Reader) (bool, string, error) {
	br := quicvarint.NewReader(r)
	status, err := br.ReadByte()
	if err != nil {
		return false, "", err
	}
	n, err := quicvarint.Read(br)
	if err != nil {
		return false, "", err
	}
	if n > MaxMessageLength {
		return false, "", ProtocolError{"invalid message length"}
	}
	msg := make([]byte, n)
	if _, err := io.ReadFull(r, msg); err != nil {
		return false, "", err
	}
	p, err := quicvarint.Read(br)
	if err != nil {
		return false, "", err
	}
	if p > MaxPaddingLength {
		return false, "", ProtocolError{"invalid padding length"}
	}
	if _, err := io.CopyN(io.Discard, r, int64(p)); err != nil {
		return false, "", err
	}
	return status == 0, string(msg), nil
}

// UDPMessage is one UDP datagram, or one fragment of it, in one QUIC datagram.
type UDPMessage struct {
	SessionID uint32
	PacketID  uint16
	FragID    uint8
	FragCount uint8
	Addr      string
	Data      []byte
}

func (m *UDPMessage) HeaderSize() int {
	return 8 + int(quicvarint.Len(uint64(len(m.Addr)))) + len(m.Addr)
}

func (m *UDPMessage) Size() int { return m.HeaderSize() + len(m.Data) }

// Serialize writes the message into buf and returns its length, or -1 when buf is too short.
func (m *UDPMessage) Serialize(buf []byte) int {
	if len(buf) < m.Size() {
		return -1
	}
	binary.BigEndian.PutUint32(buf[0:], m.SessionID)
	binary.BigEndian.PutUint16(buf[4:], m.PacketID)
	buf[6] = m.FragID
	buf[7] = m.FragCount
	b := bytes.NewBuffer(buf[8:8])
	appendVarint(b, uint64(len(m.Addr)))
	b.WriteString(m.Addr)
	b.Write(m.Data)
	return m.Size()
}

// ParseUDPMessage reads a datagram; the message's Data refers into msg.
func ParseUDPMessage(msg []byte) (*UDPMessage, error) {
	if len(msg) < 8 {
		return nil, io.ErrUnexpectedEOF
	}
	m := &UDPMessage{
		SessionID: binary.BigEndian.Uint32(msg[0:]),
		PacketID:  binary.BigEndian.Uint16(msg[4:]),
		FragID:    msg[6],
		FragCount: msg[7],
	}
	r := bytes.NewReader(msg[8:])
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if n == 0 || n > MaxAddressLength {
		return nil, ProtocolError{"invalid address length"}
	}
	if int(n) >= r.Len() {
		return nil, ProtocolError{"invalid message length"}
	}
	start := len(msg) - r.Len()
	m.Addr = string(msg[start : start+int(n)])
	m.Data = msg[start+int(n):]
	return m, nil
}

// FragUDPMessage splits m into fragments that each fit maxSize bytes; none when the header alone
// does not fit.
func FragUDPMessage(m *UDPMessage, maxSize int) []UDPMessage {
	if m.Size() <= maxSize {
		return []UDPMessage{*m}
	}
	room := maxSize - m.HeaderSize()
	if room <= 0 {
		return nil
	}
	count := (len(m.Data) + room - 1) / room
	if count > 255 {
		return nil
	}
	frags := make([]UDPMessage, 0, count)
	for i := 0; i < count; i++ {
		end := (i + 1) * room
		if end > len(m.Data) {
			end = len(m.Data)
		}
		f := *m
		f.FragID = uint8(i)
		f.FragCount = uint8(count)
		f.Data = m.Data[i*room : end]
		frags = append(frags, f)
	}
	return frags
}

// Defragger reassembles one packet at a time of one UDP session.
type Defragger struct {
	pktID uint16
	frags []*UDPMessage
	count int
	size  int
}

// Feed returns the complete message, or nil while fragments are missing.
func (d *Defragger) Feed(m *UDPMessage) *UDPMessage {
	if m.FragCount < 2 {
		return m
	}
	if m.FragID >= m.FragCount {
		return nil
	}
	if m.PacketID == d.pktID && int(m.FragCount) == len(d.frags) {
		if d.frags[m.FragID] != nil {
			return nil
		}
		c := *m
		c.Data = append([]byte(nil), m.Data...)
		d.frags[m.FragID] = &c
		d.count++
		d.size += len(m.Data)
		if d.count < len(d.frags) {
			return nil
		}
		data := make([]byte, 0, d.size)
		for _, f := range d.frags {
			data = append(data, f.Data...)
		}
		out := *m
		out.Data = data
		out.FragID = 0
		out.FragCount = 1
		d.frags = nil
		d.count = 0
		d.size = 0
		return &out
	}
	c := *m
	c.Data = append([]byte(nil), m.Data...)
	d.pktID = m.PacketID
	d.frags = make([]*UDPMessage, m.FragCount)
	d.frags[m.FragID] = &c
	d.count = 1
	d.size = len(m.Data)
	return nil
}

// DatagramSender is what a QUIC connection offers for datagrams.
type DatagramSender interface{ SendMessage([]byte) error }

// SendUDPMessage sends m whole when it fits maxSize bytes, else fragmented with a fresh packet
// identifier. quic-go 0.29 does not report the size it would take, so the caller's limit is used.
func SendUDPMessage(c DatagramSender, m *UDPMessage, maxSize int) error {
	frags := FragUDPMessage(m, maxSize)
	if len(frags) == 0 {
		return fmt.Errorf("udp message of %d bytes cannot be fragmented to %d", m.Size(), maxSize)
	}
	if len(frags) > 1 {
		id := NewPacketID()
		for i := range frags {
			frags[i].PacketID = id
		}
	}
	buf := make([]byte, maxSize)
	for i := range frags {
		n := frags[i].Serialize(buf)
		if err := c.SendMessage(buf[:n]); err != nil {
			return err
		}
	}
	return nil
}

// MaxDatagramPayload is the largest QUIC datagram payload both programs send: a DATAGRAM frame
// of at most 1200 bytes with its type and a two-byte length.
const MaxDatagramPayload = 1197
