package main

import (
	"context"
	"crypto/sha256"
	"errors"
	"fmt"
	"io"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type peer struct {
	lossy        *lossyConn
	datagramEcho atomic.Bool
	ap           *apServer // the access-point mode; nil in the others

	mutex sync.Mutex
	mode  string      // what streams the client opens from now on get
	conns []*peerConn // open connections, the newest last
}

type peerConn struct {
	conn quic.Connection

	mutex   sync.Mutex
	streams map[quic.StreamID]*peerStream
}

// peerStream is one stream of a connection, whoever opened it.
type peerStream struct {
	id   quic.StreamID
	recv quic.ReceiveStream // nil when only the peer sends
	send quic.SendStream    // nil when only the client sends

	// One writer at a time (echo, commands, the close after the client's FIN): quic-go allows
	// neither concurrent writes nor a close during a write.
	writeMutex sync.Mutex
	writeEnded bool // closed or reset by the peer: nothing more may be written

	stoppedOnce sync.Once

	resetting atomic.Bool // the peer reset its side: writes failing from now on are expected

	session bool // an access-point session stream: logs the bytes it echoed when it ends

	// Commands on the stream run one after the other, off the command reader so that a write
	// held back by flow control does not hold up other commands.
	queueMutex  sync.Mutex
	lastStarted chan struct{} // closed when the latest queued command has begun
	lastDone    chan struct{} // closed when it has run
}

func validMode(mode string) bool {
	return mode == "echo" || mode == "sink" || mode == "discard"
}

func (p *peer) currentMode() string {
	p.mutex.Lock()
	defer p.mutex.Unlock()
	return p.mode
}

func (p *peer) addConn(conn quic.Connection) *peerConn {
	c := &peerConn{conn: conn, streams: map[quic.StreamID]*peerStream{}}
	p.mutex.Lock()
	defer p.mutex.Unlock()
	p.conns = append(p.conns, c)
	return c
}

func (p *peer) removeConn(c *peerConn) {
	p.mutex.Lock()
	defer p.mutex.Unlock()
	for i, other := range p.conns {
		if other == c {
			p.conns = append(p.conns[:i], p.conns[i+1:]...)
			return
		}
	}
}

func (p *peer) newestConn() *peerConn {
	p.mutex.Lock()
	defer p.mutex.Unlock()
	if len(p.conns) == 0 {
		return nil
	}
	return p.conns[len(p.conns)-1]
}

func (c *peerConn) addStream(id quic.StreamID, recv quic.ReceiveStream,
	send quic.SendStream) *peerStream {
	st := &peerStream{id: id, recv: recv, send: send}
	c.mutex.Lock()
	c.streams[id] = st
	c.mutex.Unlock()
	if send != nil {
		go st.watchStopSending()
	}
	return st
}

func (c *peerConn) stream(id quic.StreamID) *peerStream {
	c.mutex.Lock()
	defer c.mutex.Unlock()
	return c.streams[id]
}

// serveConn takes the client's streams and datagrams until the connection ends.
func (p *peer) serveConn(c *peerConn) {
	go p.receiveDatagrams(c)
	go func() {
		for {
			s, err := c.conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			// Known before its line, so that commands the line prompts find it.
			st := c.addStream(s.StreamID(), s, nil)
			logf("stream %d open uni", st.id)
			go st.read("discard", nil)
		}
	}()
	for first := true; ; first = false {
		s, err := c.conn.AcceptStream(context.Background())
		if err != nil {
			p.removeConn(c)
			logf("conn closed %s", describeClose(err))
			return
		}
		mode := p.currentMode()
		st := c.addStream(s.StreamID(), s, s)
		st.session = p.ap != nil
		logf("stream %d open bidi", st.id)
		if p.ap != nil && first {
			go p.ap.serveControl(c, st)
		} else {
			go st.read(mode, nil)
		}
	}
}

func describeClose(err error) string {
	var app *quic.ApplicationError
	if errors.As(err, &app) && app.Remote {
		return fmt.Sprintf("app %d", app.ErrorCode)
	}
	var idle *quic.IdleTimeoutError
	if errors.As(err, &idle) {
		return "idle"
	}
	return "other " + err.Error()
}

func (p *peer) receiveDatagrams(c *peerConn) {
	for {
		b, err := c.conn.ReceiveMessage()
		if err != nil {
			return
		}
		logf("datagram %d %s", len(b), digestOf(b))
		if p.datagramEcho.Load() {
			c.conn.SendMessage(b)
		}
	}
}

// read takes the client's side of the stream to its end, answering as the mode says; pending
// holds bytes read from the stream before, which count as its first.
func (st *peerStream) read(mode string, pending []byte) {
	hash := sha256.New()
	total, echoed := 0, 0
	echo := mode == "echo" && st.send != nil
	if st.session {
		defer func() { logf("stream %d echoed %d", st.id, echoed) }()
	}
	buf := make([]byte, 64<<10)
	for {
		var n int
		var err error
		if len(pending) > 0 {
			n = copy(buf, pending)
			pending = pending[n:]
		} else {
			n, err = st.recv.Read(buf)
		}
		if n > 0 {
			hash.Write(buf[:n])
			total += n
			// Once the client stops the echo, the rest is still read and counted.
			if echo && st.write(buf[:n]) != nil {
				echo = false
			} else if echo {
				echoed += n
			}
		}
		if err == io.EOF {
			logf("stream %d fin %d %s", st.id, total, shortDigest(hash.Sum(nil)))
			if (mode == "echo" || mode == "sink") && st.send != nil {
				st.finish()
			}
			return
		}
		if err != nil {
			// A local stop or the connection's end is no event of the stream.
			var reset *quic.StreamError
			if errors.As(err, &reset) {
				logf("stream %d reset %d", st.id, reset.ErrorCode)
			}
			return
		}
	}
}

// write sends b on the peer's side; a STOP_SENDING from the client is logged once.
func (st *peerStream) write(b []byte) error {
	st.writeMutex.Lock()
	defer st.writeMutex.Unlock()
	if st.writeEnded {
		return fmt.Errorf("stream %d: the sending side has ended", st.id)
	}
	_, err := st.send.Write(b)
	st.noteStopped(err)
	return err
}

// finish closes the peer's side (FIN) unless it ended already; false when it had.
func (st *peerStream) finish() bool {
	st.writeMutex.Lock()
	defer st.writeMutex.Unlock()
	if st.writeEnded {
		return false
	}
	st.writeEnded = true
	st.send.Close()
	return true
}

func (st *peerStream) reset(code quic.StreamErrorCode) {
	st.resetting.Store(true)
	// Not under the write mutex: cancelling is what ends a write held back by flow control.
	st.send.CancelWrite(code)
	st.writeMutex.Lock()
	st.writeEnded = true
	st.writeMutex.Unlock()
}

// noteStopped logs the client's STOP_SENDING the first time a write reports it.
func (st *peerStream) noteStopped(err error) bool {
	var stopped *quic.StreamError
	if !errors.As(err, &stopped) {
		return false
	}
	st.stoppedOnce.Do(func() { logf("stream %d stopped %d", st.id, stopped.ErrorCode) })
	return true
}

// watchStopSending logs a STOP_SENDING that arrives while the peer is not writing: the send
// side's context ends with it, and an empty write then reports its code.
func (st *peerStream) watchStopSending() {
	<-st.send.Context().Done()
	st.writeMutex.Lock()
	defer st.writeMutex.Unlock()
	if !st.writeEnded {
		_, err := st.send.Write(nil)
		st.noteStopped(err)
	}
}

// A reset waits this long for the commands before it; then it cuts short a write that flow
// control still holds back.
const resetPatience = 200 * time.Millisecond

// enqueue runs command after the ones queued on the stream before it have run; a reset (cuts)
// waits for them only resetPatience, and then only until they have begun.
func (st *peerStream) enqueue(cuts bool, command func()) {
	started, done := make(chan struct{}), make(chan struct{})
	st.queueMutex.Lock()
	previousStarted, previousDone := st.lastStarted, st.lastDone
	st.lastStarted, st.lastDone = started, done
	st.queueMutex.Unlock()
	go func() {
		if previousDone != nil && cuts {
			select {
			case <-previousDone:
			case <-time.After(resetPatience):
				<-previousStarted
			}
		} else if previousDone != nil {
			<-previousDone
		}
		close(started)
		command()
		close(done)
	}()
}
