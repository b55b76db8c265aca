package main

import (
	"encoding/hex"
	"errors"
	"io"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// apControl is the login on one connection's control stream.
type apControl struct {
	ap       *apServer
	conn     *peerConn
	st       *peerStream
	received []byte // not parsed yet
	// The e-mail address whose REGISTER start a coalesced challenge answered ahead; nil: none.
	preAnswered []byte
}

// apReply is the answer to one request.
type apReply struct {
	frames [][]byte
	ready  bool // the client is logged in once it has the frames
	raw    bool // the frames are bytes as a script gave them, not frames the peer built
}

// apOverride is what the scripts put in the place of the peer's own answer.
type apOverride struct {
	reply apReply
	shown string // in the request's log line: error=<type>, raw=<size> or silent
}

// serveControl answers the client's requests until one logs it in, and then echoes the rest of
// the stream as a session stream.
func (a *apServer) serveControl(c *peerConn, st *peerStream) {
	ctl := &apControl{ap: a, conn: c, st: st}
	buf := make([]byte, 64<<10)
	for {
		n, err := st.recv.Read(buf)
		ctl.received = append(ctl.received, buf[:n]...)
		loggedIn, ok := ctl.answerReceived()
		if !ok {
			return
		}
		if loggedIn {
			// What the stream ends with, if it has ended, the next read reports again.
			logf("ap session stream %d", st.id)
			st.read("echo", ctl.received)
			return
		}
		if err == io.EOF {
			logf("ap control fin")
			st.finish()
			return
		}
		var reset *quic.StreamError
		if errors.As(err, &reset) {
			logf("stream %d reset %d", st.id, reset.ErrorCode)
		}
		if err != nil {
			return
		}
	}
}

// answerReceived answers every whole frame received, up to the one that logs the client in;
// false when the client broke the protocol (the connection is then closed).
func (ctl *apControl) answerReceived() (loggedIn bool, ok bool) {
	for {
		size, err := apFrameSize(ctl.received)
		if err != nil {
			ctl.protocolError(err.Error())
			return false, false
		}
		if size == 0 || size > len(ctl.received) {
			return false, true
		}
		frame := ctl.received[:size]
		ctl.received = ctl.received[size:]
		reply, ok := ctl.answer(frame)
		if !ok {
			return false, false
		}
		if ctl.send(reply) {
			return true, true
		}
	}
}

func (ctl *apControl) protocolError(why string) {
	logf("ap control bad %s", why)
	ctl.conn.conn.CloseWithError(apProtocolError, "bad control frame")
}

// answer works out the reply to one whole request frame; false when the client broke the
// protocol (the connection is then closed).
func (ctl *apControl) answer(frame []byte) (apReply, bool) {
	body := apFrameBody(frame)
	switch frame[4] {
	case apTypeHello:
		return ctl.hello(body), true
	case apTypeRegister:
		request, ok := apParseRegister(body)
		if !ok {
			ctl.protocolError("register body")
			return apReply{}, false
		}
		if len(request.code) == 0 {
			return ctl.registerStart(request), true
		}
		return ctl.registerComplete(request), true
	}
	ctl.protocolError("type " + strconv.Itoa(int(frame[4])))
	return apReply{}, false
}

// takeScripted returns the scripted override (an error frame, raw bytes or silence) or, failing
// that, the scripted status of the reply of this type (-1: none), using it up.
func (ctl *apControl) takeScripted(replyType byte) (override *apOverride, status int) {
	a := ctl.ap
	a.mutex.Lock()
	defer a.mutex.Unlock()
	s := &a.scripts
	switch {
	case s.errorFrame != nil:
		override = &apOverride{errorReply(s.errorFrame), "error=" + strconv.Itoa(int(s.errorFrame[4]))}
		s.errorFrame = nil
	case s.raw != nil:
		override = &apOverride{apReply{frames: [][]byte{s.raw}, raw: true},
			"raw=" + strconv.Itoa(len(s.raw))}
		s.raw = nil
	case s.silent:
		override = &apOverride{apReply{}, "silent"}
		s.silent = false
	case replyType == apTypeHello:
		return nil, takeInt(&s.helloStatus)
	default:
		return nil, takeInt(&s.registerStatus)
	}
	return override, -1
}

func errorReply(frame []byte) apReply {
	return apReply{frames: [][]byte{frame}}
}

func (ctl *apControl) hello(token []byte) apReply {
	override, status := ctl.takeScripted(apTypeHello)
	if override != nil {
		logf("ap hello token=%d %s", len(token), override.shown)
		return override.reply
	}
	a := ctl.ap
	email, known := a.accounts.emailOf(token)
	var coalesce, replaceToken bool
	a.script(func(s *apScripts) {
		coalesce = takeBool(&s.coalesce)
		if status < 0 && known && !coalesce {
			replaceToken = takeBool(&s.helloToken)
		}
	})
	var body []byte
	switch {
	case status >= 0:
	case coalesce || !known:
		status = 1
	default:
		status = 0
		if replaceToken {
			var err error
			if body, err = a.accounts.issueToken(email, token); err != nil {
				logf("error saving the tokens: %v", err)
			}
		}
	}
	logf("ap hello token=%d status=%d", len(token), status)
	reply := apReply{frames: [][]byte{apFrame(apTypeHello, byte(status), body)}, ready: status == 0}
	if coalesce && !known {
		logf("error ap coalesce: the token is unknown")
	} else if coalesce {
		challenge := ctl.mailCode(email)
		body := apRegisterReply(nil, challenge, nil, nil)
		reply.frames = append(reply.frames, apFrame(apTypeRegister, 0, body))
		ctl.preAnswered = []byte(email)
	}
	return reply
}

// mailCode mails a new code to email and returns the challenge that goes with it.
func (ctl *apControl) mailCode(email string) []byte {
	code, err := ctl.ap.accounts.mailCode(email)
	if err != nil {
		logf("error mailing the code: %v", err)
	}
	if ctl.ap.codeInChallenge {
		return []byte(code)
	}
	return []byte(hex.EncodeToString(randomBytes(16)))
}

func (ctl *apControl) registerStart(request apRegisterRequest) apReply {
	if ctl.preAnswered != nil && string(ctl.preAnswered) == string(request.email) {
		ctl.preAnswered = nil
		logf("ap register start email=%d name=%d pre-answered", len(request.email),
			len(request.name))
		return apReply{}
	}
	override, status := ctl.takeScripted(apTypeRegister)
	if override != nil {
		logf("ap register start email=%d name=%d %s", len(request.email), len(request.name),
			override.shown)
		return override.reply
	}
	var body []byte
	if status < 0 {
		status = 0
		body = apRegisterReply(nil, ctl.mailCode(string(request.email)), nil, nil)
	}
	logf("ap register start email=%d name=%d status=%d", len(request.email), len(request.name),
		status)
	return apReply{frames: [][]byte{apFrame(apTypeRegister, byte(status), body)},
		ready: status == 1}
}

func (ctl *apControl) registerComplete(request apRegisterRequest) apReply {
	logRequest := func(outcome string) {
		logf("ap register complete email=%d code=%d csr=%d %s", len(request.email),
			len(request.code), len(request.csr), outcome)
	}
	override, status := ctl.takeScripted(apTypeRegister)
	if override != nil {
		logRequest(override.shown)
		return override.reply
	}
	if status >= 0 {
		logRequest("status=" + strconv.Itoa(status))
		return apReply{frames: [][]byte{apFrame(apTypeRegister, byte(status), nil)},
			ready: status == 1}
	}
	email := string(request.email)
	if !ctl.ap.accounts.codeMatches(email, request.code) {
		logRequest("status=2")
		return apReply{frames: [][]byte{apFrame(apTypeRegister, 2, nil)}}
	}
	body, ok := ctl.identity(email, request.csr)
	if !ok {
		frame := apFrame(apTypeError, 0, []byte("bad certificate request"))
		logRequest("error=" + strconv.Itoa(apTypeError))
		return errorReply(frame)
	}
	ctl.ap.accounts.useCode(email)
	logRequest("status=1")
	return apReply{frames: [][]byte{apFrame(apTypeRegister, 1, body)}, ready: true}
}

// identity checks the certificate request and makes the body of a successful REGISTER reply:
// a new token, an instance id, the CA certificate and the instance's certificate.
func (ctl *apControl) identity(email string, csrDER []byte) ([]byte, bool) {
	csr, why := checkCSR(csrDER)
	if csr == nil {
		logf("ap csr bad %s", why)
		return nil, false
	}
	logf("ap csr ok")
	instanceID := hex.EncodeToString(randomBytes(8))
	cert, err := ctl.ap.ca.issue(csr, instanceID)
	if err != nil {
		logf("error issuing the certificate: %v", err)
		return nil, false
	}
	token, err := ctl.ap.accounts.issueToken(email, nil)
	if err != nil {
		logf("error saving the tokens: %v", err)
	}
	return apRegisterReply(token, []byte(instanceID), ctl.ap.caDER, cert), true
}

// send writes the reply's frames as the scripts say, then does what the scripts say comes after
// an answer; true when they log the client in.
func (ctl *apControl) send(reply apReply) bool {
	var wrongType, late, bytewise bool
	var splitAt []int
	var after apAfter
	ctl.ap.script(func(s *apScripts) {
		after, s.after = s.after, apAfter{}
		if len(reply.frames) == 0 {
			return
		}
		splitAt, s.splitAt = s.splitAt, nil
		bytewise = takeBool(&s.bytewise)
		late = reply.ready && takeBool(&s.late)
		// An error frame or raw bytes are no login reply: the swap waits for one.
		if reply.raw {
			return
		}
		if first := reply.frames[0][4]; first == apTypeHello || first == apTypeRegister {
			wrongType = takeBool(&s.wrongType)
		}
	})
	if wrongType {
		reply.frames[0][4] ^= apTypeHello ^ apTypeRegister
	}
	var bytes []byte
	for _, frame := range reply.frames {
		if reply.raw {
			logf("ap reply raw size=%d", len(frame))
		} else {
			logf("ap reply type=%d status=%d size=%d", frame[4], frame[5], len(frame))
		}
		bytes = append(bytes, frame...)
	}
	pause := apPause
	if bytewise {
		splitAt, pause = nil, apBytePause
		for cut := 1; cut < len(bytes); cut++ {
			splitAt = append(splitAt, cut)
		}
	}
	ctl.write(bytes, splitAt, pause)
	if late {
		time.Sleep(apPause)
		frame := apFrame(apTypeHello, 0, nil)
		logf("ap reply type=%d status=%d size=%d", frame[4], frame[5], len(frame))
		ctl.write(frame, nil, apPause)
	}
	ctl.endAfterAnswer(after)
	return reply.ready
}

// endAfterAnswer ends the control stream or the connection as the script said.
func (ctl *apControl) endAfterAnswer(after apAfter) {
	switch after.action {
	case "fin":
		ctl.st.finish()
		logf("ap after fin")
	case "reset":
		ctl.st.reset(quic.StreamErrorCode(after.code))
		logf("ap after reset %d", after.code)
	case "close":
		ctl.conn.conn.CloseWithError(quic.ApplicationErrorCode(after.code), "")
		logf("ap after close %d", after.code)
	}
}

// write sends bytes in pieces cut at the offsets inside them, pause apart.
func (ctl *apControl) write(bytes []byte, cuts []int, pause time.Duration) {
	start := 0
	for _, cut := range append(cuts, len(bytes)) {
		if cut <= start || cut > len(bytes) {
			continue
		}
		if start > 0 {
			time.Sleep(pause)
		}
		logf("ap write %d", cut-start)
		if ctl.st.write(bytes[start:cut]) != nil {
			return
		}
		start = cut
	}
}
