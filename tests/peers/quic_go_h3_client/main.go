// An HTTP/3 client on Debian's quic-go (http3.RoundTripper), for end-to-end tests of our server.
//
//	quic_go_h3_client get URL CA_PEM OUT
//	    GETs URL and writes the body to OUT; prints "status S bytes N".
//	quic_go_h3_client hook ADDR SNI CA_PEM
//	    opens raw streams on an h3 connection: one that starts with the varint 0x401 must come
//	    back as the server echoes it, one that starts with 0x402 must be reset; prints
//	    "taken echo ok" and "refused code 0xNNN".
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func fail(args ...interface{}) {
	fmt.Fprintln(os.Stderr, args...)
	os.Exit(1)
}

func pool(path string) *x509.CertPool {
	pem, err := os.ReadFile(path)
	if err != nil {
		fail(err)
	}
	p := x509.NewCertPool()
	if !p.AppendCertsFromPEM(pem) {
		fail("no certificate in", path)
	}
	return p
}

func get(url, ca, out string) {
	rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{RootCAs: pool(ca)}}
	defer rt.Close()
	client := &http.Client{Transport: rt, Timeout: 120 * time.Second}
	resp, err := client.Get(url)
	if err != nil {
		fail("get:", err)
	}
	defer resp.Body.Close()
	f, err := os.Create(out)
	if err != nil {
		fail(err)
	}
	n, err := io.Copy(f, resp.Body)
	f.Close()
	if err != nil {
		fail("body:", err)
	}
	fmt.Printf("status %d bytes %d\n", resp.StatusCode, n)
}

func hook(addr, sni, ca string) {
	conf := &tls.Config{ServerName: sni, RootCAs: pool(ca), NextProtos: []string{"h3"}}
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, conf, &quic.Config{})
	if err != nil {
		fail("dial:", err)
	}
	defer conn.CloseWithError(0x100, "")
	taken, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open:", err)
	}
	msg := []byte{0x44, 0x01, 'h', 'e', 'l', 'l', 'o'}
	taken.Write(msg)
	taken.Close()
	back, err := io.ReadAll(taken)
	if err != nil || !bytes.Equal(back, msg) {
		fail("taken stream: got", back, err)
	}
	fmt.Println("taken echo ok")
	refused, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open:", err)
	}
	refused.Write([]byte{0x44, 0x02, 'x'})
	_, err = io.ReadAll(refused)
	var se *quic.StreamError
	if !errors.As(err, &se) {
		fail("refused stream: not a stream error:", err)
	}
	fmt.Printf("refused code 0x%x\n", uint64(se.ErrorCode))
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: quic_go_h3_client get URL CA OUT | hook ADDR SNI CA")
	}
	switch os.Args[1] {
	case "get":
		if len(os.Args) < 5 {
			fail("usage: quic_go_h3_client get URL CA OUT")
		}
		get(os.Args[2], os.Args[3], os.Args[4])
	case "hook":
		if len(os.Args) < 5 {
			fail("usage: quic_go_h3_client hook ADDR SNI CA")
		}
		hook(os.Args[2], os.Args[3], os.Args[4])
	default:
		fail("unknown mode", os.Args[1])
	}
}
