package wire

import (
	"bytes"
	"encoding/hex"
	"errors"
	"io"
	"math"
	"net/http"
	"strings"
	"testing"
)

func varint(v uint64) []byte {
	var b bytes.Buffer
	appendVarint(&b, v)
	return b.Bytes()
}

func TestTCPRequest(t *testing.T) {
	var b bytes.Buffer
	if err := WriteTCPRequest(&b, "example.com:443"); err != nil {
		t.Fatal(err)
	}
	if !bytes.HasPrefix(b.Bytes(), []byte{0x44, 0x01, 15}) {
		t.Fatalf("request starts % x", b.Bytes()[:3])
	}
	got, err := ReadTCPRequest(bytes.NewReader(b.Bytes()[2:]))
	if err != nil || got != "example.com:443" {
		t.Fatalf("read back %q, %v", got, err)
	}
	for _, n := range []int{63, 64} {
		b.Reset()
		WriteTCPRequest(&b, strings.Repeat("a", n))
		if want := varint(uint64(n)); !bytes.Equal(b.Bytes()[2:2+len(want)], want) || len(want) != 1+n/64 {
			t.Errorf("address of %d bytes: length % x", n, b.Bytes()[2:4])
		}
	}
	// Address and padding lengths at and beyond their limits.
	cases := []struct {
		addr, pad int
		err       string
	}{
		{0, 0, "protocol error: invalid address length"},
		{2048, 0, ""},
		{2049, 0, "protocol error: invalid address length"},
		{10, 4096, ""},
		{10, 4097, "protocol error: invalid padding length"},
	}
	for _, c := range cases {
		var r bytes.Buffer
		r.Write(varint(uint64(c.addr)))
		r.WriteString(strings.Repeat("h", c.addr))
		r.Write(varint(uint64(c.pad)))
		r.WriteString(strings.Repeat("p", c.pad))
		_, err := ReadTCPRequest(&r)
		if (err == nil) != (c.err == "") || (err != nil && err.Error() != c.err) {
			t.Errorf("address %d, padding %d: %v, want %q", c.addr, c.pad, err, c.err)
		}
	}
	// A stream that ends inside the request gives the stream's own error.
	if _, err := ReadTCPRequest(bytes.NewReader([]byte{5, 'a', 'b'})); !errors.Is(err, io.ErrUnexpectedEOF) {
		t.Errorf("short stream: %v", err)
	}
}

func TestTCPResponse(t *testing.T) {
	for _, ok := range []bool{true, false} {
		var b bytes.Buffer
		WriteTCPResponse(&b, ok, "why")
		b.WriteString("relayed")
		gotOK, msg, err := ReadTCPResponse(&b)
		if err != nil || gotOK != ok || msg != "why" || b.String() != "relayed" {
			t.Errorf("ok=%t: %t %q %v, left %q", ok, gotOK, msg, err, b.String())
		}
	}
	gotOK, _, err := ReadTCPResponse(bytes.NewReader([]byte{2, 0, 0}))
	if err != nil || gotOK {
		t.Errorf("status 2: ok=%t %v", gotOK, err)
	}
	long := append([]byte{0}, varint(2049)...)
	if _, _, err := ReadTCPResponse(bytes.NewReader(long)); err == nil ||
		err.Error() != "protocol error: invalid message length" {
		t.Errorf("message of 2049 bytes: %v", err)
	}
}

func TestUDPMessage(t *testing.T) {
	m := &UDPMessage{SessionID: 0x01020304, PacketID: 0x0506, FragID: 1, FragCount: 2,
		Addr: "1.2.3.4:53", Data: []byte("xyz")}
	buf := make([]byte, m.Size())
	if n := m.Serialize(buf); n != len(buf) || m.Serialize(buf[:len(buf)-1]) != -1 {
		t.Fatalf("serialize: %d", n)
	}
	want, _ := hex.DecodeString("0102030405060102" + "0a" + hex.EncodeToString([]byte("1.2.3.4:53xyz")))
	if !bytes.Equal(buf, want) {
		t.Fatalf("wire % x", buf)
	}
	got, err := ParseUDPMessage(buf)
	if err != nil || got.SessionID != m.SessionID || got.PacketID != m.PacketID || got.FragID != 1 ||
		got.FragCount != 2 || got.Addr != m.Addr || string(got.Data) != "xyz" {
		t.Fatalf("parsed %+v, %v", got, err)
	}
	cases := []struct {
		name string
		msg  []byte
		err  string
	}{
		{"no payload byte", append([]byte{0, 0, 0, 1, 0, 0, 0, 1, 3}, "a:1"...), "protocol error: invalid message length"},
		{"one payload byte", append([]byte{0, 0, 0, 1, 0, 0, 0, 1, 3}, "a:1x"...), ""},
		{"empty address", []byte{0, 0, 0, 1, 0, 0, 0, 1, 0, 'x'}, "protocol error: invalid address length"},
		{"address of 2049", append([]byte{0, 0, 0, 1, 0, 0, 0, 1}, append(varint(2049), make([]byte, 2050)...)...), "protocol error: invalid address length"},
	}
	for _, c := range cases {
		_, err := ParseUDPMessage(c.msg)
		if (err == nil) != (c.err == "") || (err != nil && err.Error() != c.err) {
			t.Errorf("%s: %v, want %q", c.name, err, c.err)
		}
	}
}

func TestFragmentation(t *testing.T) {
	addr := "123.123.123.1:5" // 15 bytes: header 24
	m := &UDPMessage{SessionID: 7, FragCount: 1, Addr: addr, Data: bytes.Repeat([]byte{1}, 2500)}
	var sizes []int
	for _, f := range FragUDPMessage(m, 1200) {
		sizes = append(sizes, len(f.Data))
	}
	if len(sizes) != 3 || sizes[0] != 1176 || sizes[1] != 1176 || sizes[2] != 148 {
		t.Errorf("fragments %v", sizes)
	}
	whole := &UDPMessage{Addr: addr, FragCount: 1, Data: make([]byte, 1200-24)}
	if n := len(FragUDPMessage(whole, 1200)); n != 1 {
		t.Errorf("a message of the maximum size: %d fragments", n)
	}
	whole.Data = append(whole.Data, 0)
	if n := len(FragUDPMessage(whole, 1200)); n != 2 {
		t.Errorf("one byte more: %d fragments", n)
	}
	if n := len(FragUDPMessage(whole, 24)); n != 0 {
		t.Errorf("no room for payload: %d fragments", n)
	}
}

func TestDefragger(t *testing.T) {
	frag := func(pkt uint16, id, count uint8, data string) *UDPMessage {
		return &UDPMessage{SessionID: 1, PacketID: pkt, FragID: id, FragCount: count, Addr: "a:1", Data: []byte(data)}
	}
	cases := []struct {
		name string
		in   []*UDPMessage
		want string // "" when nothing completes
	}{
		{"whole", []*UDPMessage{frag(0, 0, 1, "all")}, "all"},
		{"in order", []*UDPMessage{frag(5, 0, 2, "ab"), frag(5, 1, 2, "cd")}, "abcd"},
		{"reversed", []*UDPMessage{frag(5, 1, 2, "cd"), frag(5, 0, 2, "ab")}, "abcd"},
		{"duplicate", []*UDPMessage{frag(5, 0, 3, "ab"), frag(5, 0, 3, "XX"), frag(5, 1, 3, "cd"), frag(5, 2, 3, "e")}, "abcde"},
		{"interleaved packet discards the first", []*UDPMessage{frag(5, 0, 2, "ab"), frag(6, 0, 2, "xy"), frag(5, 1, 2, "cd")}, ""},
		{"fragment id out of range", []*UDPMessage{frag(5, 2, 2, "ab")}, ""},
	}
	for _, c := range cases {
		var d Defragger
		var got *UDPMessage
		for _, m := range c.in {
			got = d.Feed(m)
		}
		if (got == nil) != (c.want == "") || (got != nil && (string(got.Data) != c.want || got.FragCount != 1 || got.FragID != 0)) {
			t.Errorf("%s: %+v", c.name, got)
		}
	}
}

func TestPadding(t *testing.T) {
	for _, r := range [][2]int{PaddingAuthRequest, PaddingTCPRequest, PaddingTCPResponse} {
		for i := 0; i < 2000; i++ {
			p := Padding(r)
			if len(p) < r[0] || len(p) >= r[1] || strings.Trim(p, paddingAlphabet) != "" {
				t.Fatalf("padding %v: %d bytes %q", r, len(p), p)
			}
		}
	}
}

func TestHeaders(t *testing.T) {
	cases := []struct {
		udp, rx string
		wantUDP bool
		wantRx  uint64
		auto    bool
	}{
		{"true", "auto", true, 0, true},
		{"T", "Auto", true, 0, false},
		{"1", "12345", true, 12345, false},
		{"yes", "99999999999999999999", false, math.MaxUint64, false},
		{"False", "-1", false, 0, false},
	}
	for _, c := range cases {
		h := http.Header{}
		h.Set(HeaderUDP, c.udp)
		h.Set(HeaderCCRX, c.rx)
		udp, rx, auto := AuthResponseFromHeader(h)
		if udp != c.wantUDP || rx != c.wantRx || auto != c.auto {
			t.Errorf("%q %q: %t %d %t", c.udp, c.rx, udp, rx, auto)
		}
	}
	h := http.Header{}
	AuthRequestToHeader(h, "pw", 42)
	if a, rx := AuthRequestFromHeader(h); a != "pw" || rx != 42 || len(h.Get(HeaderPadding)) < 256 {
		t.Errorf("request headers %v", h)
	}
}

func TestSalamander(t *testing.T) {
	if _, err := NewSalamander([]byte("abc")); err == nil || err.Error() != "PSK must be at least 4 bytes" {
		t.Errorf("3-byte password: %v", err)
	}
	s, err := NewSalamander([]byte("test-psk"))
	if err != nil {
		t.Fatal(err)
	}
	// Salt 00..07, key BLAKE2b-256("test-psk" || salt), computed with python3's hashlib.
	vector, _ := hex.DecodeString("000102030405060794f40315ffa04db014136fa9906746d2d89fc298e20bc7a27d4e23ba1ca3604a95e24f15ffe20aa6075f7aac90670284989e8095fe07c7")
	out := make([]byte, 100)
	n := s.Deobfuscate(vector, out)
	if string(out[:n]) != "hello, salamander! this payload is longer than 32 bytes" {
		t.Errorf("vector: %q", out[:n])
	}
	payload := []byte("same payload")
	a, b := make([]byte, 64), make([]byte, 64)
	na, nb := s.Obfuscate(payload, a), s.Obfuscate(payload, b)
	if na != len(payload)+8 || bytes.Equal(a[:na], b[:nb]) {
		t.Errorf("two obfuscations: % x / % x", a[:na], b[:nb])
	}
	for _, w := range [][]byte{a[:na], b[:nb]} {
		if n := s.Deobfuscate(w, out); string(out[:n]) != "same payload" {
			t.Errorf("round trip: %q", out[:n])
		}
	}
	if n := s.Deobfuscate(make([]byte, 9), out); n != 1 {
		t.Errorf("9 bytes: %d", n)
	}
	if n := s.Deobfuscate(make([]byte, 8), out); n != 0 {
		t.Errorf("8 bytes: %d", n)
	}
	if n := s.Obfuscate(make([]byte, 57), out[:64]); n != 0 {
		t.Errorf("too short a buffer: %d", n)
	}
}
