// quicpeer is the QUIC server that the runtime's QUIC tests and benchmarks talk to: it logs what
// the client does, one line per event on stdout, and takes commands, one per line, on stdin. In
// its "ap" mode (ap.go) it stands in for the access-point server.
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"encoding/hex"
	"flag"
	"fmt"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

// A fixed key, so that a peer restarted on the same port answers packets of a connection that
// an earlier run made with a stateless reset the client can authenticate.
var statelessResetKey = []byte("zv quicpeer fixed stateless reset key")

var logMutex sync.Mutex

// logf writes one event line; stdout is unbuffered, so the line leaves at once.
func logf(format string, args ...interface{}) {
	line := fmt.Sprintf(format, args...)
	line = strings.ReplaceAll(line, "\n", " ") + "\n"
	logMutex.Lock()
	defer logMutex.Unlock()
	os.Stdout.WriteString(line)
}

// pattern returns n bytes with byte i = i % 251: a length not a power of two, so that a chunk
// delivered at the wrong offset shows in the hash.
func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}

// shortDigest is what the log shows of some bytes: the first 16 hex digits of their SHA-256.
func shortDigest(sum []byte) string {
	return hex.EncodeToString(sum)[:16]
}

func digestOf(b []byte) string {
	sum := sha256.Sum256(b)
	return shortDigest(sum[:])
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "quicpeer: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	listen := flag.String("listen", "127.0.0.1", "address to listen on: 127.0.0.1 or ::1")
	port := flag.Int("port", 0, "UDP port; 0 picks a free one")
	certFile := flag.String("cert", "", "certificate chain (PEM)")
	keyFile := flag.String("key", "", "private key (PEM)")
	alpn := flag.String("alpn", "", "the one application protocol accepted")
	idleMs := flag.Int("idle-ms", 30000, "idle time-out in milliseconds")
	mode := flag.String("mode", "echo", "what client streams get: echo, sink, discard or ap")
	datagramEcho := flag.Bool("datagram-echo", false, "echo each DATAGRAM frame back")
	apCACert := flag.String("ap-ca-cert", "", "ap: the CA certificate (PEM) that issues")
	apCAKey := flag.String("ap-ca-key", "", "ap: the CA's private key (PEM)")
	apDir := flag.String("ap-dir", "", "ap: folder that keeps the tokens across restarts")
	apMail := flag.String("ap-mail", "", "ap: file the login codes are mailed to")
	apCodeInChallenge := flag.Bool("ap-code-in-challenge", false,
		"ap: the challenge is the login code")
	logClientParams := flag.Bool("log-client-params", false,
		"log the packet and DATAGRAM frame sizes each client accepts")
	flag.Parse()

	ip := net.ParseIP(*listen)
	if ip == nil {
		fail("bad -listen address %q", *listen)
	}
	var ap *apServer
	if *mode == "ap" {
		var err error
		ap, err = newAPServer(*apCACert, *apCAKey, *apDir, *apMail, *apCodeInChallenge)
		if err != nil {
			fail("%v", err)
		}
		// Session streams other than the control stream follow the stream mode.
		*mode = "echo"
	}
	if !validMode(*mode) {
		fail("bad -mode %q", *mode)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("loading the certificate: %v", err)
	}
	udp, err := net.ListenUDP("udp", &net.UDPAddr{IP: ip, Port: *port})
	if err != nil {
		fail("listening: %v", err)
	}
	lossy := &lossyConn{PacketConn: udp, udp: udp}
	// quic-go warns on stderr when the kernel caps the receive buffer below its wish: not news.
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")

	tlsConfig := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{*alpn},
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			logf("hello sni=%s alpn=%s", hello.ServerName, strings.Join(hello.SupportedProtos, ","))
			return nil, nil
		},
	}
	quicConfig := &quic.Config{
		MaxIdleTimeout:    time.Duration(*idleMs) * time.Millisecond,
		EnableDatagrams:   true,
		StatelessResetKey: statelessResetKey,
	}
	if *logClientParams {
		quicConfig.Tracer = paramsTracer{}
	}
	p := &peer{lossy: lossy, mode: *mode, ap: ap}
	p.datagramEcho.Store(*datagramEcho)
	// Before the stack starts, so that it comes first even when clients knock already (a restart).
	logf("port %d", udp.LocalAddr().(*net.UDPAddr).Port)
	if ap != nil {
		logf("ap tokens %d", ap.tokenCount())
	}
	listener, err := quic.Listen(lossy, tlsConfig, quicConfig)
	if err != nil {
		fail("starting QUIC: %v", err)
	}
	go p.acceptConnections(listener)
	p.readCommands(os.Stdin)
	// The launcher went away (stdin closed) or asked to quit.
	os.Exit(0)
}

// paramsTracer logs what each client announces it can receive.
type paramsTracer struct{ logging.NullTracer }

type paramsConnTracer struct{ logging.NullConnectionTracer }

func (paramsTracer) TracerForConnection(context.Context, logging.Perspective,
	logging.ConnectionID) logging.ConnectionTracer {
	return paramsConnTracer{}
}

func (paramsConnTracer) ReceivedTransportParameters(params *logging.TransportParameters) {
	logf("client params max_udp_payload=%d max_datagram_frame=%d", params.MaxUDPPayloadSize,
		params.MaxDatagramFrameSize)
}

func (p *peer) acceptConnections(listener quic.Listener) {
	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			fail("accepting: %v", err)
		}
		if p.ap != nil && p.ap.refuse(conn) {
			continue
		}
		// Newest before its line, so that commands the line prompts go to it.
		c := p.addConn(conn)
		logf("conn open")
		go p.serveConn(c)
	}
}
