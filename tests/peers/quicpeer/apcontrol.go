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

// takeScripted returns the scripted error frame or, failing that, the scripted status of the
// reply of this type (-1: none), using it up.
func (ctl *apControl) takeScripted(replyType byte) (errorFrame []byte, status int) {
	a := ctl.ap
	a.mutex.Lock()
	defer a.mutex.Unlock()
	if errorFrame = a.scripts.errorFrame; errorFrame != nil {
		a.scripts.errorFrame = nil
		return errorFrame, -1
	}
	if replyType == apTypeHello {
		return nil, takeInt(&a.scripts.helloStatus)
	}
	return nil, takeInt(&a.scripts.registerStatus)
}

func errorReply(frame []byte) apReply {
	return apReply{frames: [][]byte{frame}}
}

func (ctl *apControl) hello(token []byte) apReply {
	errorFrame, status := ctl.takeScripted(apTypeHello)
	if errorFrame != nil {
		logf("ap hello token=%d error=%d", len(token), errorFrame[4])
		return errorReply(errorFrame)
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
	errorFrame, status := ctl.takeScripted(apTypeRegister)
	if errorFrame != nil {
		logf("ap register start email=%d name=%d error=%d", len(request.email),
			len(request.name), errorFrame[4])
		return errorReply(errorFrame)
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
	errorFrame, status := ctl.takeScripted(apTypeRegister)
	if errorFrame != nil {
		logRequest("error=" + strconv.Itoa(int(errorFrame[4])))
		return errorReply(errorFrame)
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

// send writes the reply's frames as the scripts say; true when they log the client in.
func (ctl *apControl) send(reply apReply) bool {
	if len(reply.frames) == 0 {
		return false
	}
	var wrongType, late bool
	var splitAt []int
	ctl.ap.script(func(s *apScripts) {
		splitAt, s.splitAt = s.splitAt, nil
		late = reply.ready && takeBool(&s.late)
		// An error frame is no login reply: the swap waits for one.
		if first := reply.frames[0][4]; first == apTypeHello || first == apTypeRegister {
			wrongType = takeBool(&s.wrongType)
		}
	})
	if wrongType {
		reply.frames[0][4] ^= apTypeHello ^ apTypeRegister
	}
	var bytes []byte
	for _, frame := range reply.frames {
		logf("ap reply type=%d status=%d size=%d", frame[4], frame[5], len(frame))
		bytes = append(bytes, frame...)
	}
	ctl.write(bytes, splitAt)
	if late {
		time.Sleep(apPause)
		frame := apFrame(apTypeHello, 0, nil)
		logf("ap reply type=%d status=%d size=%d", frame[4], frame[5], len(frame))
		ctl.write(frame, nil)
	}
	return reply.ready
}

// write sends bytes in pieces cut at the offsets inside them, apPause apart.
func (ctl *apControl) write(bytes []byte, cuts []int) {
	start := 0
	for _, cut := range append(cuts, len(bytes)) {
		if cut <= start || cut > len(bytes) {
			continue
		}
		if start > 0 {
			time.Sleep(apPause)
		}
		logf("ap write %d", cut-start)
		if ctl.st.write(bytes[start:cut]) != nil {
			return
		}
		start = cut
	}
}
